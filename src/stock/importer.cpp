/*
 * Turns an uploaded product list into products, categories and opening stock, in two requests. The
 * preview checks and parses the bytes, writes them to the imports folder under a fixed name and
 * answers with the headers, a guessed column map and a few sample rows. The run reads that file
 * back, applies the map sent with the request and passes the table to import_rows inside one
 * transaction, deleting the file after the commit. The stored file links the two requests, so the
 * preview has to come first. A row the database rejects becomes an error message while the others
 * continue.
 */
#include "stock/importer.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_input.h"
#include "common/paths.h"
#include "common/text.h"
#include "stock/products.h"

namespace lojix::stock {

using json = nlohmann::json;

namespace {

constexpr std::string_view NAME_ALIASES[] = {"名称", "商品名称", "品名", "nome", "artigo", "designação",
                                             "descrição", "name", "description", "product"};
// Aliases under four characters, such as ean, sku or 条码, match a header only when it equals them;
// longer ones also match inside it.
constexpr std::string_view BARCODE_ALIASES[] = {"条码", "条形码", "编码", "代码", "código de barras", "código", "codigo",
                                                "barcode", "ean", "ean13", "sku", "code", "código artigo"};
constexpr std::string_view CATEGORY_ALIASES[] = {"分类", "类别", "类目", "categoria", "category", "grupo", "group",
                                                 "departamento"};
constexpr std::string_view UNIT_ALIASES[] = {"单位", "计量单位", "unidade", "unid", "unit", "medida"};
constexpr std::string_view COST_ALIASES[] = {"进价", "成本", "成本价", "custo", "cost", "preço de custo", "preco de custo",
                                             "preco compra"};
constexpr std::string_view PRICE_ALIASES[] = {"售价", "零售价", "销售价", "价格", "单价", "preço de venda", "preço",
                                              "preco", "price", "pv", "preço venda"};
constexpr std::string_view WHOLESALE_ALIASES[] = {"批发价", "preço grossista", "preço de grossista", "wholesale",
                                                  "wholesale price", "preco grossista"};
constexpr std::string_view STOCK_ALIASES[] = {"库存", "数量", "存量", "quantidade", "stock", "qty", "quantity",
                                              "quantidade em stock", "stock atual"};
constexpr std::string_view VAT_ALIASES[] = {"税率", "iva", "vat", "taxa", "tax rate", "taxa iva"};
constexpr std::string_view EXPIRY_ALIASES[] = {"保质期", "过期", "到期", "validade", "expiry", "expiration",
                                               "prazo de validade"};

constexpr std::string_view SQL_SETTINGS_VAT = "SELECT vat_rate FROM settings WHERE id = 1";
constexpr std::string_view SQL_PRODUCT_BY_BARCODE = "SELECT id FROM products WHERE barcode = ? ORDER BY id LIMIT 1";
// Binds price, cost, wholesale in that order, while the insert below takes price, wholesale, cost;
// the argument lists in import_rows must follow each statement. The quantity is absent because the
// stock of an existing product changes through the ledger.
constexpr std::string_view SQL_IMPORT_UPDATE =
    "UPDATE products SET name = ?, category_id = ?, unit = ?, price = ?, cost = ?, wholesale_price = ?, vat_rate = ?, "
    "expiry_date = ? WHERE id = ?";
constexpr std::string_view SQL_IMPORT_INSERT =
    "INSERT INTO products (name, barcode, category_id, unit, unit2, unit2_ratio, weight_item, price, wholesale_price, "
    "cost, vat_rate, min_stock, expiry_date, has_variants, active) "
    "VALUES (?, ?, ?, ?, '', 0, 0, ?, ?, ?, ?, 0, ?, 0, 1)";
// The first row of a pair, without a movement: where the new product's ledger starts.
constexpr std::string_view SQL_IMPORT_STOCK = "INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, ?)";

// Unicode lower case for the scripts the headers are written in: ASCII, Latin-1 and Latin
// Extended-A letters (Chinese has no case).
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    // Lead bytes C3 to C5 cover U+00C0 to U+017F in two bytes each. Ç is C3 87, so cp is 0xC7;
    // adding 0x20 gives 0xE7, written back as C3 A7. A lead byte at the very end has no partner
    // and is copied unchanged.
    if ((c == 0xC3 || c == 0xC4 || c == 0xC5) && i + 1 < text.size()) {
      uint32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      // Latin-1 capitals sit 0x20 below their small letters, and 0xD7 is the multiplication sign,
      // which has no case. In Extended-A the two forms are neighbours, with the capital on the
      // even or the odd code depending on the range, hence the parity tests.
      if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;
      else if ((cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) || (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) ||
               (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) || (cp >= 0x179 && cp <= 0x17E && cp % 2 == 1))
        cp += 1;
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): 条码 is 2 although it takes 6
// bytes. Measuring in bytes would let two-character Chinese aliases pass the length test in
// detect_map.
size_t characters(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string lower_ext(const std::string& file_name) {
  std::string extension = std::filesystem::path(file_name).extension().string();
  // tolower is undefined for negative values other than EOF, so each char is made unsigned first.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// A cell for the preview: numbers stay numbers, booleans booleans, everything else its text.
json cell_json(const ImportCell& cell) {
  switch (cell.kind) {
    case ImportCell::Kind::number:
      // Doubles hold whole numbers exactly up to 2^53, about 9.007e15, so below this bound the
      // cast loses nothing; larger values stay doubles.
      if (cell.integral && std::fabs(cell.number) < 9e15) return static_cast<int64_t>(cell.number);
      return cell.number;
    case ImportCell::Kind::boolean:
      return cell.number != 0;
    default:
      return cell.text;
  }
}

// Accepts an index as 3 or "3". Anything that is not an object gives an empty map, with which
// import_rows finds no name and skips every row. The result is not checked against the table width
// here; import_rows treats an index outside a row as an empty cell.
ColumnMap read_map(const json& given) {
  ColumnMap map;
  if (!given.is_object()) return map;
  for (auto it = given.begin(); it != given.end(); ++it) {
    const json& value = it.value();
    if (value.is_number_integer()) map[it.key()] = value.get<int64_t>();
    else if (value.is_string()) map[it.key()] = parse_whole(value.get<std::string>());
    else throw BadValue("column index is not an integer: " + it.key());
  }
  return map;
}

}  // namespace

// The order is a priority, because detect_map lets earlier fields claim columns first. "Preço de
// custo" also contains the price alias preço, so cost has to stand before price to get that
// column. The field texts are the keys import_rows looks up.
const FieldAliases FIELD_ALIASES[10] = {
    {"name", NAME_ALIASES},       {"barcode", BARCODE_ALIASES}, {"category", CATEGORY_ALIASES},
    {"unit", UNIT_ALIASES},       {"cost", COST_ALIASES},       {"price", PRICE_ALIASES},
    {"wholesale_price", WHOLESALE_ALIASES}, {"stock", STOCK_ALIASES}, {"vat_rate", VAT_ALIASES},
    {"expiry", EXPIRY_ALIASES},
};

std::filesystem::path IMPORT_DIR() { return data_folder() / "imports"; }

// Gives each field the first free column, from left to right, whose header matches one of its
// aliases. A field without a match is left out of the map, and a column serves one field at most.
ColumnMap detect_map(const ImportRow& headers) {
  std::vector<std::string> names;
  for (const ImportCell& cell : headers) names.push_back(lower(trim(cell.text)));
  std::vector<bool> taken(names.size(), false);
  ColumnMap map;
  for (const FieldAliases& field : FIELD_ALIASES) {
    for (size_t column = 0; column < names.size(); ++column) {
      if (taken[column]) continue;
      bool match = false;
      for (std::string_view alias : field.aliases) {
        std::string wanted = lower(alias);
        // Containment needs an alias of four characters or more, so "Preço (EUR)" matches preço,
        // while pv or iva inside a longer word does not count.
        if (names[column] == wanted || (characters(wanted) >= 4 && names[column].find(wanted) != std::string::npos)) {
          match = true;
          break;
        }
      }
      if (match) {
        map[std::string(field.field)] = static_cast<int64_t>(column);
        taken[column] = true;
        break;
      }
    }
  }
  return map;
}

// Reads "12,50" as 12.5 and " 1 200" as 1200. Text that is not wholly one number gives 0 rather
// than a partial value, so "12 un" and "1.234,56" are both 0.
double _num(std::string_view given) {
  std::string text;
  text.reserve(given.size());
  for (char c : given) {
    if (c == ' ') continue;
    text += c == ',' ? '.' : c;
  }
  // Plain decimal notation with an optional exponent; no infinities, NaN or hexadecimal.
  std::string_view digits(text);
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return 0;
  const char* begin = text.data();
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
  if (*begin == '+') ++begin;
  double value = 0;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value, std::chars_format::general);
  // The end check rejects texts that only begin with a number: "1.234.56" stops at the second
  // point.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// Each data row ends in one of four ways: skipped, updated, created or listed in errors. An empty
// dedupe means "skip"; any other value than "skip" updates the product that has the barcode.
ImportResult import_rows(store::Db& db, const ImportTable& table, const ColumnMap& map, std::string_view dedupe_given) {
  ImportResult result;
  std::string dedupe = dedupe_given.empty() ? "skip" : std::string(dedupe_given);
  double default_vat = db.scalar(SQL_SETTINGS_VAT).as_double();
  if (default_vat == 0) default_vat = 15;
  // An unmapped field becomes column -1, which the value lambda below turns into an empty text.
  auto column = [&](const char* field) -> int64_t {
    auto found = map.find(field);
    return found == map.end() ? -1 : found->second;
  };
  const int64_t name_col = column("name"), barcode_col = column("barcode"), category_col = column("category"),
                unit_col = column("unit"), cost_col = column("cost"), price_col = column("price"),
                wholesale_col = column("wholesale_price"), stock_col = column("stock"), vat_col = column("vat_rate"),
                expiry_col = column("expiry");
  // Remembers category ids by name, so a name repeated over many rows is looked up or created once
  // per import.
  std::unordered_map<std::string, int64_t> categories;

  for (size_t index = 1; index < table.size(); ++index) {
    const ImportRow& row = table[index];
    // Counts as a spreadsheet does, with the header as row 1: table[1] is reported as row 2.
    const int64_t row_number = static_cast<int64_t>(index) + 1;
    auto value = [&](int64_t col) -> std::string {
      // Rows may be shorter than the header; a missing cell reads as empty.
      if (col < 0 || col >= static_cast<int64_t>(row.size())) return "";
      return trim(row[static_cast<size_t>(col)].text);
    };
    std::string name = value(name_col);
    if (name.empty()) {
      ++result.skipped;
      continue;
    }
    std::string barcode = value(barcode_col);
    std::string category_name = value(category_col);
    store::Value category = nullptr;
    if (!category_name.empty()) {
      auto cached = categories.find(category_name);
      int64_t id = cached != categories.end() ? cached->second : category_for_name(db, category_name, "");
      categories.emplace(category_name, id);
      category = id;
    }
    double price = _num(value(price_col)), cost = _num(value(cost_col)), wholesale = _num(value(wholesale_col)),
           quantity = _num(value(stock_col)), vat = _num(value(vat_col));
    // An empty, unreadable or zero rate takes the default: the settings rate, or 15 when that is
    // 0.
    if (vat == 0) vat = default_vat;
    std::string unit = value(unit_col);
    if (unit.empty()) unit = "un";
    std::string expiry = value(expiry_col);

    if (!barcode.empty()) {
      // The lookup also sees products created earlier in this import, so a barcode repeated in the
      // table is skipped or updated the second time. Rows without a barcode bypass this and go
      // straight to the insert.
      if (auto match = db.query_one(SQL_PRODUCT_BY_BARCODE, {barcode})) {
        if (dedupe == "skip") {
          ++result.skipped;
        } else {
          db.execute(SQL_IMPORT_UPDATE, {name, category, unit, price, cost, wholesale, vat, expiry, match->integer("id")});
          ++result.updated;
        }
        continue;
      }
    }
    // A row whose insert fails is reported and left out whole; the others go on.
    db.exec_script("SAVEPOINT import_row");
    try {
      db.execute(SQL_IMPORT_INSERT, {name, barcode, category, unit, price, wholesale, cost, vat, expiry});
      // last_insert_id is read here for the product just inserted, so no other insert may come
      // between the two statements.
      db.execute(SQL_IMPORT_STOCK, {db.last_insert_id(), quantity});
      db.exec_script("RELEASE import_row");
      ++result.created;
    } catch (const store::DbError& error) {
      // ROLLBACK TO undoes the row but leaves the savepoint open; RELEASE then removes it, so the
      // next row starts at the same nesting level.
      db.exec_script("ROLLBACK TO import_row; RELEASE import_row");
      result.errors.push_back("行" + std::to_string(row_number) + "（" + name + "）: " + error.what());
    }
  }
  return result;
}

// Needs a table with at least a header row, since it reads front() unchecked. The sample holds up
// to six data rows, and total leaves the header out: 11 table rows give 10.
json preview_values(const ImportTable& table) {
  json headers = json::array();
  for (const ImportCell& cell : table.front()) headers.push_back(cell.text);
  json map = json::object();
  for (const auto& [field, column] : detect_map(table.front())) map[field] = column;
  json sample = json::array();
  for (size_t i = 1; i < table.size() && i <= 6; ++i) {
    json row = json::array();
    for (const ImportCell& cell : table[i]) row.push_back(cell_json(cell));
    sample.push_back(std::move(row));
  }
  return {{"headers", std::move(headers)},
          {"map", std::move(map)},
          {"sample", std::move(sample)},
          {"total", static_cast<int64_t>(table.size()) - 1}};
}

Outcome import_preview(std::string_view file_name, std::string_view content) {
  if (file_name.empty()) return refusal("请选择文件");
  std::string extension = lower_ext(std::string(file_name));
  if (extension != ".csv" && extension != ".txt" && extension != ".xlsx" && extension != ".xlsm")
    return refusal("仅支持 CSV / Excel (.xlsx) 文件");
  auto table = parse_bytes(extension, content);
  // Parsing comes before the write, so an unreadable upload does not replace the one already
  // stored.
  if (!table || table->empty() || table->front().empty()) return refusal("文件为空或无法解析");
  // The name depends on the extension alone, so a new upload replaces the earlier one of the same
  // kind. The answer returns it as "file", which the run expects back.
  std::string stored = "import" + extension;
  write_file_atomic(IMPORT_DIR() / stored, content);
  json values = preview_values(*table);
  values["file"] = stored;
  return success(std::move(values));
}

Outcome import_run(store::Db& db, const json& body, const Actor&) {
  // Only the final path component names the file, and only inside the upload folder.
  std::string given = json_text(body, "file");
  // "a/../b.csv" is reduced to "b.csv"; the names "." and "..", which would point at folders, are
  // refused below.
  std::string name = std::filesystem::path(given).filename().string();
  std::filesystem::path path = IMPORT_DIR() / name;
  std::error_code error;
  if (name.empty() || name == "." || name == ".." || !std::filesystem::is_regular_file(path, error))
    return refusal("文件已过期，请重新上传");
  auto table = parse_file(path);
  if (!table || table->empty() || table->front().empty()) return refusal("文件无法解析");
  // The map is read before the transaction opens, so a bad index throws with nothing written and
  // the upload still in place.
  ColumnMap map = read_map(body.contains("map") ? body["map"] : json::object());
  std::string dedupe = json_text(body, "dedupe");
  store::Tx tx(db);
  ImportResult result = import_rows(db, *table, map, dedupe);
  // The file is removed only after the commit: an import that throws can be run again on the same
  // upload, while a repeat after success is refused because the file is gone.
  tx.commit();
  std::filesystem::remove(path, error);  // a file that cannot be removed is left for the next upload to replace
  return success({{"created", result.created},
                  {"updated", result.updated},
                  {"skipped", result.skipped},
                  {"errors", result.errors}});
}

}  // namespace lojix::stock
