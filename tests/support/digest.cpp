/*
 * Builds one text that holds the rows of a database's tables and, when a folder is given, the
 * files under it, so two such texts are equal when nothing changed between them. Order is fixed
 * throughout, by SQL and by sorting the paths.
 */
#include "support/digest.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace lojix::testing {

std::string tables_digest(store::Db& db) {
  std::string digest;
  for (const auto& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                    "ORDER BY name")) {
    std::string name = table.text("name");
    // Written even for an empty table, so a table created or dropped shows up too.
    digest += "#" + name + "\n";
    // Names come from the database's own catalogue.
    for (const auto& row : db.query("SELECT * FROM \"" + name + "\" ORDER BY 1, 2")) digest += row.to_json().dump() + "\n";
  }
  return digest;
}

std::string nothing_written_digest(store::Db& db, const std::filesystem::path& folder) {
  std::string digest = tables_digest(db);
  if (folder.empty() || !std::filesystem::exists(folder)) return digest;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    // The prefix also covers SQLite's -wal and -shm files, whose bytes can change without any row
    // changing.
    if (name.rfind("demo.db", 0) == 0) continue;
    files.push_back(entry.path());
  }
  // Directory iteration has no defined order.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    digest += "@" + std::filesystem::relative(file, folder).string() + " " + std::to_string(bytes.str().size()) + "\n" +
              bytes.str() + "\n";
  }
  return digest;
}

}  // namespace lojix::testing
