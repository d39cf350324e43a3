// The readers of the product import: CSV text in the encodings other shops' systems write, and
// XLSX workbooks (the active sheet's stored values) through libzip and pugixml.
#include <iconv.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <pugixml.hpp>
#include <zip.h>

#include "common/files.h"
#include "common/money.h"
#include "stock/importer.h"

namespace lojix::stock {

namespace {

// ---- encodings ------------------------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// The whole text converted to UTF-8, or nullopt when the encoding does not accept it.
std::optional<std::string> convert(std::string_view bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t used = 0;
  bool ok = true;
  while (in_left > 0) {
    char* out_at = out.data() + used;
    size_t out_left = out.size() - used;
    size_t result = iconv(cd, &in, &in_left, &out_at, &out_left);
    used = out.size() - out_left;
    if (result != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: a byte sequence this encoding does not have
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

// ---- CSV ------------------------------------------------------------------------------------

// The standard dialect: comma, double quotes around a field, "" inside quotes; a row ends at
// CR, LF or CR LF outside quotes; a blank line is a row without cells.
ImportTable split_csv(std::string_view text) {
  ImportTable rows;
  ImportRow row;
  std::string field;
  bool in_quotes = false, field_started = false, row_started = false;
  auto end_field = [&] {
    ImportCell cell;
    cell.kind = field.empty() ? ImportCell::Kind::empty : ImportCell::Kind::text;
    cell.text = std::move(field);
    field.clear();
    row.push_back(std::move(cell));
    field_started = false;
  };
  // Rows are as wide as the header as a rule: reserving the widest seen so far keeps each row's
  // cells in one allocation of the right size instead of a doubled one.
  size_t width = 0;
  auto end_row = [&] {
    if (row_started) end_field();
    width = std::max(width, row.size());
    rows.push_back(std::move(row));
    row = ImportRow();
    row.reserve(width);
    row_started = false;
  };
  size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      end_row();
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      continue;
    }
    row_started = true;
    if (c == ',') {
      end_field();
    } else if (c == '"' && !field_started) {
      in_quotes = true;
      field_started = true;
    } else {
      field += c;
      field_started = true;
    }
  }
  if (row_started || in_quotes) end_row();
  return rows;
}

// ---- XLSX -----------------------------------------------------------------------------------

class Zip {
 public:
  explicit Zip(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source) {
      archive_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
      if (!archive_) zip_source_free(source);
    }
    zip_error_fini(&error);
  }
  ~Zip() {
    if (archive_) zip_discard(archive_);
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;
  bool open() const { return archive_ != nullptr; }

  std::optional<std::string> read(const std::string& name) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(archive_, name.c_str(), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return std::nullopt;
    // A member claiming more than 256 MiB is not a catalogue of 3 MiB.
    if (stat.size > (256u << 20)) return std::nullopt;
    zip_file_t* file = zip_fopen(archive_, name.c_str(), 0);
    if (!file) return std::nullopt;
    std::string data(stat.size, '\0');
    zip_int64_t got = zip_fread(file, data.data(), stat.size);
    zip_fclose(file);
    if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) return std::nullopt;
    return data;
  }

 private:
  zip_t* archive_ = nullptr;
};

// The text of a string item: its <t> elements, phonetic runs (<rPh>) left out.
std::string item_text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    std::string_view name = child.name();
    if (name == "t") out += child.text().get();
    else if (name == "r") out += item_text(child);
  }
  return out;
}

std::string_view local_name(const char* name) {
  std::string_view view(name);
  size_t colon = view.find(':');
  return colon == std::string_view::npos ? view : view.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child : node.children())
    if (local_name(child.name()) == name) return child;
  return {};
}

// Whether a number format shows a date or time: any of d m y h s outside quoted texts, escaped
// characters and bracketed sections other than the elapsed-time ones ([h], [mm], [ss]).
bool is_date_format_code(std::string_view code) {
  bool found = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      size_t end = code.find(']', i);
      if (end == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, end - i - 1);
      bool elapsed = !inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos;
      if (elapsed) found = true;
      i = end;
    } else if (c == ';') {
      break;  // the first section decides, as it does for positive numbers
    } else if (std::strchr("dmyhsDMYHS", c)) {
      found = true;
    }
  }
  return found;
}

bool builtin_date_format(int id) {
  // 14-22 and 45-47 are the date and time formats of every locale; 27-36 and 50-58 are the
  // East Asian locales' date formats, which workbooks from Chinese systems use.
  return (id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58);
}

bool time_only_format(std::string_view code, int id) {
  if (id >= 18 && id <= 21) return true;
  if (id == 45 || id == 46 || id == 47) return true;
  if (code.empty()) return false;
  for (char c : code)
    if (std::strchr("dyDY", c)) return false;
  // "m" alone is ambiguous (month or minute); a format with h or s and no d or y shows a time.
  return code.find_first_of("hHsS") != std::string_view::npos;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian), and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// A serial date of the workbook's system as text. The 1900 system counts 1900-02-29, which did
// not exist: serials from 61 on are one day ahead of the calendar.
std::string serial_to_text(double serial, bool date1904, bool time_only) {
  int64_t seconds_total = std::llround(serial * 86400.0);
  int64_t days = seconds_total / 86400;
  int64_t seconds = seconds_total % 86400;
  if (seconds < 0) seconds += 86400, --days;
  char buffer[32];
  int hh = static_cast<int>(seconds / 3600), mi = static_cast<int>(seconds / 60 % 60), ss = static_cast<int>(seconds % 60);
  if (time_only && days == 0) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", hh, mi, ss);
    return buffer;
  }
  int64_t epoch;
  if (date1904) epoch = days_from_civil(1904, 1, 1);
  else if (days >= 61) epoch = days_from_civil(1899, 12, 30);
  else epoch = days_from_civil(1899, 12, 31);
  int64_t y;
  unsigned m, d;
  civil_from_days(epoch + days, y, m, d);
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d, hh, mi, ss);
  return buffer;
}

// The text of a stored number: written without decimals or exponent it is a whole number and
// reads as one ("12"); otherwise the shortest decimal ("12.5", "12.0").
void set_number(ImportCell& cell, std::string_view stored) {
  double value = 0;
  const char* begin = stored.data();
  const char* end = stored.data() + stored.size();
  if (begin != end && *begin == '+') ++begin;
  auto [at, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || at != end || !std::isfinite(value)) {
    cell.kind = ImportCell::Kind::text;
    cell.text = std::string(stored);
    return;
  }
  cell.kind = ImportCell::Kind::number;
  cell.number = value;
  cell.integral = stored.find_first_of(".eE") == std::string_view::npos;
  cell.text = cell.integral ? std::string(begin, end) : shortest_decimal(value);
  if (cell.integral && cell.text.size() > 1 && cell.text[0] == '-' && cell.text == "-0") cell.text = "0";
}

// "A1" -> column 0; -1 when the reference has no column letters.
int column_of(const char* ref) {
  int column = 0;
  bool any = false;
  for (const char* p = ref; *p; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + (c - 'A' + 1);
    any = true;
    if (column > 16384) return -1;
  }
  return any ? column - 1 : -1;
}

int64_t row_of(const char* ref) {
  const char* p = ref;
  while (*p && !(*p >= '0' && *p <= '9')) ++p;
  return *p ? std::atoll(p) : 0;
}

// A relationship target relative to xl/ (or absolute from the package root), "../" resolved.
std::string resolve_target(std::string_view target) {
  std::string full = !target.empty() && target.front() == '/' ? std::string(target.substr(1)) : "xl/" + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    std::string part = full.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

}  // namespace

std::string decode_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF" && valid_utf8(bytes.substr(3)))
    return std::string(bytes.substr(3));
  if (valid_utf8(bytes)) return std::string(bytes);
  for (const char* encoding : {"GBK", "GB18030"})
    if (auto text = convert(bytes, encoding)) return *text;
  return convert(bytes, "ISO-8859-1").value_or(std::string());
}

ImportTable parse_csv(std::string_view bytes) { return split_csv(decode_text(bytes)); }

std::optional<ImportTable> parse_xlsx(std::string_view bytes) {
  Zip zip(bytes);
  if (!zip.open()) return std::nullopt;
  auto workbook_xml = zip.read("xl/workbook.xml");
  if (!workbook_xml) return std::nullopt;
  pugi::xml_document workbook;
  if (!workbook.load_buffer(workbook_xml->data(), workbook_xml->size())) return std::nullopt;
  pugi::xml_node root = workbook.document_element();
  pugi::xml_node pr = child_named(root, "workbookPr");
  std::string_view date1904_text = pr.attribute("date1904").value();
  bool date1904 = date1904_text == "1" || date1904_text == "true";
  size_t active = 0;
  if (pugi::xml_node views = child_named(root, "bookViews"))
    if (pugi::xml_node view = child_named(views, "workbookView")) active = view.attribute("activeTab").as_uint(0);
  std::vector<std::string> sheet_rids;
  for (pugi::xml_node sheet : child_named(root, "sheets").children()) {
    if (local_name(sheet.name()) != "sheet") continue;
    std::string rid;
    for (pugi::xml_attribute attribute : sheet.attributes())
      if (local_name(attribute.name()) == "id" && std::string_view(attribute.name()) != "sheetId") rid = attribute.value();
    sheet_rids.push_back(rid);
  }
  if (sheet_rids.empty()) return std::nullopt;
  if (active >= sheet_rids.size()) active = 0;

  std::string sheet_path = "xl/worksheets/sheet" + std::to_string(active + 1) + ".xml";
  if (auto rels_xml = zip.read("xl/_rels/workbook.xml.rels")) {
    pugi::xml_document rels;
    if (rels.load_buffer(rels_xml->data(), rels_xml->size())) {
      for (pugi::xml_node rel : rels.document_element().children())
        if (sheet_rids[active] == rel.attribute("Id").value()) sheet_path = resolve_target(rel.attribute("Target").value());
    }
  }
  auto sheet_xml = zip.read(sheet_path);
  if (!sheet_xml) return std::nullopt;

  std::vector<std::string> shared;
  if (auto strings_xml = zip.read("xl/sharedStrings.xml")) {
    pugi::xml_document strings;
    if (!strings.load_buffer(strings_xml->data(), strings_xml->size())) return std::nullopt;
    for (pugi::xml_node si : strings.document_element().children())
      if (local_name(si.name()) == "si") shared.push_back(item_text(si));
  }

  // The number format of each cell style: whether it shows a date, and whether only a time.
  struct StyleKind {
    bool date = false, time_only = false;
  };
  std::vector<StyleKind> style_kinds;
  if (auto styles_xml = zip.read("xl/styles.xml")) {
    pugi::xml_document styles;
    if (styles.load_buffer(styles_xml->data(), styles_xml->size())) {
      std::unordered_map<int, std::string> custom;
      for (pugi::xml_node format : child_named(styles.document_element(), "numFmts").children())
        custom[format.attribute("numFmtId").as_int()] = format.attribute("formatCode").value();
      for (pugi::xml_node xf : child_named(styles.document_element(), "cellXfs").children()) {
        int id = xf.attribute("numFmtId").as_int(0);
        auto found = custom.find(id);
        StyleKind kind;
        if (found != custom.end()) {
          kind.date = is_date_format_code(found->second);
          kind.time_only = kind.date && time_only_format(found->second, id);
        } else {
          kind.date = builtin_date_format(id);
          kind.time_only = kind.date && time_only_format("", id);
        }
        style_kinds.push_back(kind);
      }
    }
  }

  pugi::xml_document sheet;
  if (!sheet.load_buffer_inplace(sheet_xml->data(), sheet_xml->size())) return std::nullopt;
  ImportTable table;
  size_t width = 0;
  pugi::xml_node data = child_named(sheet.document_element(), "sheetData");
  for (pugi::xml_node row_node : data.children()) {
    if (local_name(row_node.name()) != "row") continue;
    int64_t number = row_node.attribute("r").as_llong(0);
    if (number <= 0) number = static_cast<int64_t>(table.size()) + 1;
    // Rows the sheet leaves out are empty rows; a row number out of order or absurdly far is refused.
    if (number < static_cast<int64_t>(table.size()) + 1 || number > 1048576) return std::nullopt;
    table.resize(static_cast<size_t>(number));
    ImportRow& row = table.back();
    row.reserve(width);
    int next_column = 0;
    for (pugi::xml_node c : row_node.children()) {
      if (local_name(c.name()) != "c") continue;
      const char* ref = c.attribute("r").value();
      int column = *ref ? column_of(ref) : next_column;
      if (column < 0 || (*ref && row_of(ref) != number)) return std::nullopt;
      next_column = column + 1;
      if (row.size() < static_cast<size_t>(column) + 1) row.resize(static_cast<size_t>(column) + 1);
      ImportCell& cell = row[column];
      std::string_view type = c.attribute("t").value();
      pugi::xml_node v = child_named(c, "v");
      const char* stored = v.text().get();
      if (type == "inlineStr") {
        cell.text = item_text(child_named(c, "is"));
        cell.kind = cell.text.empty() ? ImportCell::Kind::empty : ImportCell::Kind::text;
      } else if (!v) {
        continue;  // a styled cell without a value is empty
      } else if (type == "s") {
        size_t index = v.text().as_ullong(shared.size());
        if (index >= shared.size()) return std::nullopt;
        cell.text = shared[index];
        cell.kind = cell.text.empty() ? ImportCell::Kind::empty : ImportCell::Kind::text;
      } else if (type == "str" || type == "e") {
        cell.text = stored;
        cell.kind = cell.text.empty() ? ImportCell::Kind::empty : ImportCell::Kind::text;
      } else if (type == "b") {
        cell.kind = ImportCell::Kind::boolean;
        cell.number = std::string_view(stored) == "1" || std::string_view(stored) == "true";
        cell.text = cell.number ? "True" : "False";
      } else if (type == "d") {
        std::string text = stored;
        if (text.size() >= 10) {
          std::string date = text.substr(0, 10), time = "00:00:00";
          if (text.size() >= 19 && text[10] == 'T') time = text.substr(11, 8);
          cell.text = date + " " + time;
        } else {
          cell.text = text;
        }
        cell.kind = ImportCell::Kind::date;
      } else {
        set_number(cell, stored);
        size_t style = c.attribute("s").as_uint(0);
        if (cell.kind == ImportCell::Kind::number && style < style_kinds.size() && style_kinds[style].date) {
          cell.kind = ImportCell::Kind::date;
          cell.text = serial_to_text(cell.number, date1904, style_kinds[style].time_only);
        }
      }
    }
    width = std::max(width, row.size());
  }
  // Every row as wide as the widest, empty cells filling it.
  for (ImportRow& row : table) row.resize(width);
  return table;
}

std::optional<ImportTable> parse_bytes(std::string_view extension, std::string_view bytes) {
  if (extension == ".xlsx" || extension == ".xlsm") return parse_xlsx(bytes);
  return parse_csv(bytes);
}

std::optional<ImportTable> parse_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".xlsx" || extension == ".xlsm") return parse_xlsx(*bytes);
  // The file's bytes go once they are decoded: the text and the rows are all the import needs.
  std::string text = decode_text(*bytes);
  bytes.reset();
  return split_csv(text);
}

}  // namespace lojix::stock
