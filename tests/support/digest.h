#pragma once
// "Nothing was written": a digest of every table's rows (every column, in a fixed order) and of
// every file under a folder (name, size and contents), taken before and after an operation that
// must leave no trace.
//
//   std::string before = testing::nothing_written_digest(db, home.data());
//   EXPECT_EQ(refused_operation(), ...);
//   EXPECT_EQ(testing::nothing_written_digest(db, home.data()), before);
#include <filesystem>
#include <string>

#include "store/db.h"

namespace lojix::testing {

// Every user table of the database (sqlite_* tables left out), rows sorted by their first columns.
std::string tables_digest(store::Db& db);
// tables_digest plus every regular file under `folder` (the database files themselves left out).
std::string nothing_written_digest(store::Db& db, const std::filesystem::path& folder = {});

}  // namespace lojix::testing
