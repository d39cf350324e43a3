#pragma once
// Readable values in test failures.
#include <ostream>

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace lojix::store {
inline void PrintTo(const Value& value, std::ostream* out) { *out << value.to_json().dump(); }
}  // namespace lojix::store
