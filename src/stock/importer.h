#pragma once
// The product import: a catalogue from another system, as CSV or XLSX, in two steps. The
// preview stores the upload in data/imports, reads the header row and guesses the column map;
// the run imports every row with the map the user confirmed, in one transaction.
//
//   auto table = stock::parse_file(path);                 // nullopt: not a file we can read
//   ColumnMap map = stock::detect_map(table->front());
//   ImportResult result = stock::import_rows(db, *table, map, "skip");
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/outcome.h"
#include "store/db.h"

namespace lojix::stock {

// One cell as read. CSV cells are always text; a workbook keeps numbers, booleans and dates.
struct ImportCell {
  enum class Kind : uint8_t { empty, text, number, boolean, date };
  Kind kind = Kind::empty;
  std::string text;  // the cell as text: numbers as 12 or 12.5, booleans True/False, dates YYYY-MM-DD HH:MM:SS
  double number = 0;
  bool integral = false;  // a number written without decimals or exponent
};
using ImportRow = std::vector<ImportCell>;
using ImportTable = std::vector<ImportRow>;

struct FieldAliases {
  std::string_view field;
  std::span<const std::string_view> aliases;
};
extern const FieldAliases FIELD_ALIASES[10];

// Field name -> zero-based column index.
using ColumnMap = std::map<std::string, int64_t>;

// The upload folder, data/imports.
std::filesystem::path IMPORT_DIR();

// Every row of the file (the header first); nullopt when it is neither a CSV text nor a workbook
// we can read (a broken ZIP, a workbook without sheets, ...). ".xlsx"/".xlsm" are workbooks.
std::optional<ImportTable> parse_file(const std::filesystem::path& path);
std::optional<ImportTable> parse_bytes(std::string_view extension, std::string_view bytes);
// The CSV reader alone: the text decoded as UTF-8 (BOM or not), GBK, GB18030 or Latin-1, in that
// order, then split by the standard dialect.
ImportTable parse_csv(std::string_view bytes);
std::optional<ImportTable> parse_xlsx(std::string_view bytes);
// The text in UTF-8 by the encoding rule above.
std::string decode_text(std::string_view bytes);

ColumnMap detect_map(const ImportRow& headers);
// A number as the import reads it: spaces removed, commas as points; 0 when it does not read.
double _num(std::string_view text);

struct ImportResult {
  int64_t created = 0, updated = 0, skipped = 0;
  std::vector<std::string> errors;
};
// Imports the data rows (table[1..]) inside the caller's write transaction.
ImportResult import_rows(store::Db& db, const ImportTable& table, const ColumnMap& map, std::string_view dedupe);

// The two endpoints' operations.
Outcome import_preview(std::string_view file_name, std::string_view content);
// Values of `map` must be integers or integer texts (anything else throws BadValue).
Outcome import_run(store::Db& db, const nlohmann::json& body, const Actor& actor);
// The preview's answer members for a table: headers, map, sample, total.
nlohmann::json preview_values(const ImportTable& table);

}  // namespace lojix::stock
