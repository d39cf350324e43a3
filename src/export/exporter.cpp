/*
 * Turns lists of records into CSV text or a PDF table, either from rows already in memory or
 * straight from a SQLite statement. Both sources are reduced to a Field, which the CSV writers
 * quote and the PDF path cuts to a short cell text. Columns are matched to results by name, and
 * one that the source lacks comes out empty instead of shifting its neighbours. The CSV of a
 * database list is streamed row by row into BlockBuffer, while the PDF reads just its first rows
 * and a separate count. A Field can borrow its text, so it is written out before the next value is
 * read.
 */
#include "export/exporter.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/mman.h>

#include <sqlite3.h>

#include "common/money.h"
#include "common/time.h"
#include "documents/layout.h"

namespace lojix::exporter {
namespace {

// One value as the exports see it, whether it comes from a Row or straight from SQLite.
struct Field {
  // Tells which of the members below holds the value; the others keep their zero or empty state.
  enum class Kind { null, integer, real, text } kind = Kind::null;
  int64_t integer = 0;
  double real = 0;
  // Borrowed, not owned: it points into a scratch string or SQLite's own buffer, and ends with the
  // next value read into that scratch or the next step of the statement.
  std::string_view text;

  static Field of_integer(int64_t value) { return {Kind::integer, value, 0, {}}; }
  static Field of_real(double value) { return {Kind::real, 0, value, {}}; }
  static Field of_text(std::string_view value) { return {Kind::text, 0, 0, value}; }
};

// Text is parked in `scratch` because the Field only views it. The caller keeps `scratch` alive
// and must finish with one Field before reusing it for another.
Field field_of(const store::Value& value, std::string& scratch) {
  switch (value.type()) {
    case store::Value::Type::null:
      return {};
    case store::Value::Type::integer:
      return Field::of_integer(value.as_int());
    case store::Value::Type::real:
      return Field::of_real(value.as_double());
    case store::Value::Type::text:
      scratch = value.as_text();
      return Field::of_text(scratch);
  }
  return {};
}

// The type is asked for first, since SQLite's conversions may change what it reports afterwards.
// Text stays valid until the statement is stepped or finalised.
Field field_of(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_INTEGER:
      return Field::of_integer(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return Field::of_real(sqlite3_column_double(statement, column));
    default: {
      // sqlite3_column_text has to come before sqlite3_column_bytes, so that the size is that of
      // the UTF-8 text just produced. Blobs take this branch too, and a null pointer becomes an
      // empty text.
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      int size = sqlite3_column_bytes(statement, column);
      return Field::of_text(std::string_view(bytes ? bytes : "", bytes ? size : 0));
    }
  }
}

// The value as the CSV writes it, before quoting.
template <typename Append>
void format_field(const Field& field, Append&& append) {
  // Null never calls `append`, which leaves the cell empty. The view handed to `append` may point
  // to a local buffer, so the callback has to copy it before it returns.
  switch (field.kind) {
    case Field::Kind::null:
      return;
    case Field::Kind::integer: {
      // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
      // out of room.
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, field.integer).ptr;
      append(std::string_view(digits, end - digits));
      return;
    }
    case Field::Kind::real:
      append(shortest_decimal(field.real));
      return;
    case Field::Kind::text:
      append(field.text);
      return;
  }
}

// The CSV is collected in blocks mapped straight from the system and released one by one while
// they are copied into the answer, so an export never holds much more than one copy of its CSV
// (a growing std::string would briefly hold two).
class BlockBuffer {
 public:
  // One MiB. Each block is mapped and unmapped with this same length.
  static constexpr size_t BLOCK = 1 << 20;
  BlockBuffer() = default;
  // The buffer owns its mappings; a copy would unmap the same blocks a second time.
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  // Releases the blocks when take() was not reached, for example because a step of the statement
  // threw.
  ~BlockBuffer() {
    for (char* block : blocks_) munmap(block, BLOCK);
  }

  // Fills the last block and carries the rest over to new ones, so a text may straddle blocks.
  // With 3 bytes left, a text of 10 puts 3 here and 7 in the next block.
  void append(std::string_view text) {
    while (!text.empty()) {
      if (blocks_.empty() || used_ == BLOCK) add_block();
      size_t n = std::min(text.size(), BLOCK - used_);
      std::memcpy(blocks_.back() + used_, text.data(), n);
      used_ += n;
      total_ += n;
      text.remove_prefix(n);
    }
  }
  void append(char c) {
    if (blocks_.empty() || used_ == BLOCK) add_block();
    blocks_.back()[used_++] = c;
    ++total_;
  }

  // Joins the blocks and leaves the buffer empty for reuse. Reserving the whole size first keeps
  // the string from reallocating, which would bring back the second copy. For 2.5 MiB it copies
  // two full blocks and then `used_` bytes of the third.
  std::string take() {
    std::string out;
    out.reserve(total_);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      out.append(blocks_[i], i + 1 == blocks_.size() ? used_ : BLOCK);
      munmap(blocks_[i], BLOCK);
      blocks_[i] = nullptr;
    }
    blocks_.clear();
    used_ = total_ = 0;
    return out;
  }

 private:
  void add_block() {
    // An anonymous mapping goes back to the system as soon as it is unmapped, whereas freed heap
    // memory may stay with the process.
    void* block = mmap(nullptr, BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    blocks_.push_back(static_cast<char*>(block));
    used_ = 0;
  }

  std::vector<char*> blocks_;
  // Bytes used in the last block only; the blocks before it are full.
  size_t used_ = 0;
  size_t total_ = 0;
};

// Must be the very first bytes of the output: spreadsheet programs take it as the sign of UTF-8,
// without which the Chinese labels may be misread.
constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view LINE_END = "\r\n";

// Whether a spreadsheet would run the cell as a formula: it begins with = or @, or with + - tab or
// CR followed by anything but what a phone number or a plain number is made of.
bool reads_as_formula(std::string_view text) {
  if (text.empty()) return false;
  char first = text.front();
  if (first == '=' || first == '@') return true;
  if (first != '+' && first != '-' && first != '\t' && first != '\r') return false;
  for (char c : text.substr(1))
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '.' || c == ',' || c == '-' || c == '+' || c == '(' ||
          c == ')' || c == '/'))
      return true;
  return false;
}

// The apostrophe makes a spreadsheet show the cell as text. In a quoted field it goes inside the
// quotes, where it belongs to the value: =A1,B1 becomes "'=A1,B1". Quotes in the text are doubled,
// so a"b becomes "a""b".
template <typename Out>
void write_csv_text(Out& out, std::string_view text) {
  bool formula = reads_as_formula(text);
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    if (formula) out.append('\'');
    out.append(text);
    return;
  }
  out.append('"');
  if (formula) out.append('\'');
  for (char c : text) {
    if (c == '"') out.append('"');
    out.append(c);
  }
  out.append('"');
}

// Only text needs quoting and the formula check; a null or a number goes out as formatted, so a
// negative amount keeps its bare minus sign.
template <typename Out>
void write_csv_field(Out& out, const Field& field) {
  if (field.kind == Field::Kind::text) {
    write_csv_text(out, field.text);
  } else {
    format_field(field, [&](std::string_view text) { out.append(text); });
  }
}

template <typename Out>
void write_csv_header(Out& out, std::span<const ExportColumn> columns) {
  out.append(BOM);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out.append(',');
    write_csv_text(out, columns[i].label);
  }
  out.append(LINE_END);
}

// std::string with the append(char) spelling that BlockBuffer uses.
struct StringOut {
  std::string text;
  void append(std::string_view part) { text.append(part); }
  void append(char c) { text.push_back(c); }
};

// Keeps at most `limit` characters (code points) of a UTF-8 text.
std::string cut_chars(std::string_view text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so any other byte starts a character. The cut
    // falls on the first byte of the character beyond the limit and never splits one: é条x cut to 2
    // keeps the first 5 bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// Formatted as in the CSV, but with neither quotes nor apostrophe, since a PDF cell is just shown.
std::string cell_text(const Field& field) {
  std::string text;
  format_field(field, [&](std::string_view part) { text.append(part); });
  return cut_chars(text, PDF_CELL_CHARS);
}

// A prepared statement of the connection, finalised at scope exit. The exports step their
// statement directly so that rows are never collected.
class Statement {
 public:
  // The length is passed along, so the view needs no closing NUL. When preparing fails SQLite
  // leaves the statement null, so nothing is left to finalise even though the destructor does not
  // run after a throw.
  Statement(store::Db& db, std::string_view sql) {
    int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (rc != SQLITE_OK) throw store::DbError(rc, sqlite3_errmsg(db.handle()));
    db_ = db.handle();
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // False means the rows ended normally. An error throws instead, so a broken read cannot pass for
  // a shorter list.
  bool step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw store::DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  }
  // The result index of each column's member; -1 when the SQL does not select it.
  std::vector<int> indexes(std::span<const ExportColumn> columns) const {
    // One entry per column, in the order of `columns`. Names are compared with the aliases of the
    // SQL, as in "c.name cat" for the member cat, and the first match wins.
    std::vector<int> out;
    int count = sqlite3_column_count(statement_);
    for (const ExportColumn& column : columns) {
      int found = -1;
      for (int i = 0; i < count && found < 0; ++i)
        if (column.member == sqlite3_column_name(statement_, i)) found = i;
      out.push_back(found);
    }
    return out;
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// A member the row does not have is treated like a null and ends up as an empty cell.
Field row_field(const store::Row& row, std::string_view member, std::string& scratch) {
  if (!row.has(member)) return {};
  return field_of(row[member], scratch);
}

}  // namespace

// The pointer leads into the constant table, so it stays valid and is not to be freed. The key
// must match exactly, case included.
const ExportConfig* find_export(std::string_view key) {
  for (const ExportConfig& config : EXPORT_CONFIGS)
    if (config.key == key) return &config;
  return nullptr;
}

std::string make_csv(std::span<const ExportColumn> columns, const std::vector<store::Row>& rows) {
  StringOut out;
  write_csv_header(out, columns);
  // One scratch serves all cells because each field is written before the next one is read.
  std::string scratch;
  for (const store::Row& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out.append(',');
      write_csv_field(out, row_field(row, columns[i].member, scratch));
    }
    out.append(LINE_END);
  }
  // A member of a local object is not moved on return by itself; without std::move the whole CSV
  // would be copied.
  return std::move(out.text);
}

std::string export_csv(store::Db& db, const ExportConfig& config) {
  Statement statement(db, config.sql);
  std::vector<int> indexes = statement.indexes(config.columns);
  BlockBuffer out;
  // Written before the first step, so an empty list still gives a file with its header line.
  write_csv_header(out, config.columns);
  while (statement.step()) {
    for (size_t i = 0; i < indexes.size(); ++i) {
      if (i) out.append(',');
      // A column that the SQL does not select still gets its comma, which keeps the later columns
      // under their labels.
      if (indexes[i] >= 0) write_csv_field(out, field_of(statement.get(), indexes[i]));
    }
    out.append(LINE_END);
  }
  return out.take();
}

namespace {

// The list's query without its closing ORDER BY: counting needs no sort. A query whose last
// ORDER BY sits inside parentheses is left whole.
std::string without_final_order(std::string_view sql) {
  size_t at = sql.rfind(" ORDER BY ");
  if (at == std::string_view::npos || sql.find(')', at) != std::string_view::npos) return std::string(sql);
  return std::string(sql.substr(0, at));
}


}  // namespace

PdfRows read_pdf_rows(store::Db& db, const ExportConfig& config) {
  // Only the first rows are shown, so the list's own query is cut there (its sort then keeps just
  // those rows) and counted separately, instead of stepping through every row of a long list.
  // The count and the rows come from the same state of the database.
  store::ReadSnapshot snapshot(db);
  PdfRows out;
  // Counting over a subquery gives the rows of the finished list, also for a query with GROUP BY
  // such as the stock list, where the joined rows may be more.
  out.total = static_cast<size_t>(db.scalar("SELECT COUNT(*) FROM (" + without_final_order(config.sql) + ")").as_int());
  // The limit is simply added at the end, so an export's SQL must carry neither a LIMIT of its own
  // nor a closing semicolon.
  std::string first_rows = std::string(config.sql) + " LIMIT " + std::to_string(PDF_ROW_LIMIT);
  Statement statement(db, first_rows);
  std::vector<int> indexes = statement.indexes(config.columns);
  while (statement.step()) {
    std::vector<std::string> cells;
    cells.reserve(indexes.size());
    for (int index : indexes) cells.push_back(index >= 0 ? cell_text(field_of(statement.get(), index)) : "");
    out.cells.push_back(std::move(cells));
  }
  return out;
}

std::string make_pdf(std::span<const ExportColumn> columns, const std::vector<store::Row>& rows,
                     const std::string& title, const std::string& subtitle) {
  PdfRows cells;
  // The full number of rows, although at most PDF_ROW_LIMIT are formatted; the difference is what
  // brings up the note under the table.
  cells.total = rows.size();
  std::string scratch;
  for (size_t r = 0; r < rows.size() && r < PDF_ROW_LIMIT; ++r) {
    std::vector<std::string> line;
    for (const ExportColumn& column : columns) line.push_back(cell_text(row_field(rows[r], column.member, scratch)));
    cells.cells.push_back(std::move(line));
  }
  return make_pdf_from_cells(columns, cells, title, subtitle);
}

std::string make_pdf_from_cells(std::span<const ExportColumn> columns, const PdfRows& rows,
                                const std::string& title, const std::string& subtitle) {
  namespace doc = lojix::documents;
  doc::PageSetup page{doc::A4_LANDSCAPE, {doc::mm(10), doc::mm(10), doc::mm(12), doc::mm(14)}, title};

  doc::ParagraphStyle title_style = doc::styles::title;
  title_style.size = 14;
  title_style.space_after = 2;
  doc::ParagraphStyle subtitle_style;
  subtitle_style.font = "Helvetica";
  subtitle_style.size = 9;
  subtitle_style.leading = 11;
  subtitle_style.align = doc::Align::center;
  subtitle_style.space_after = 8;
  doc::ParagraphStyle cell_style;
  cell_style.size = 7;
  cell_style.leading = 8.5;
  doc::ParagraphStyle header_style = cell_style;
  header_style.font = "Helvetica-Bold";
  header_style.color = doc::Color::white();

  std::vector<doc::Flowable> flow;
  flow.push_back(doc::Paragraph{doc::escape(title), title_style});
  if (!subtitle.empty()) flow.push_back(doc::Paragraph{doc::escape(subtitle), subtitle_style});

  if (!columns.empty()) {
    doc::Table table;
    // 277 mm is the 297 mm page width less two margins of 10, shared equally: nine columns get
    // about 30.8 mm each.
    table.column_widths.assign(columns.size(), doc::mm(277) / static_cast<double>(columns.size()));
    table.repeat_rows = 1;
    table.defaults.valign = doc::VAlign::middle;
    std::vector<doc::Cell> header;
    for (const ExportColumn& column : columns)
      header.push_back(doc::Cell::paragraph(doc::escape(column.label), header_style));
    table.rows.push_back(std::move(header));
    for (const auto& line : rows.cells) {
      std::vector<doc::Cell> cells;
      for (size_t i = 0; i < columns.size(); ++i) {
        // The conditional yields a temporary string, which the reference keeps alive until the end
        // of this pass. Lines shorter than the columns are filled up with empty cells.
        const std::string& text = i < line.size() ? line[i] : std::string();
        // Long texts wrap inside their column instead of running over the next one.
        cells.push_back(text.empty() ? doc::Cell::empty() : doc::Cell::paragraph(doc::escape(text), cell_style));
      }
      table.rows.push_back(std::move(cells));
    }
    doc::CellStyle header_cells;
    header_cells.background = doc::Color::hex("#1F3B73");
    table.range_styles.push_back({{0, 0, -1, 0}, header_cells});
    table.rules.push_back(doc::Rule::grid(0.4, doc::Color::hex("#999999")));
    flow.push_back(std::move(table));
  }

  // 200 rows give no note, 201 do. The 200 in the message is written out, so it has to change
  // together with PDF_ROW_LIMIT.
  if (rows.total > PDF_ROW_LIMIT) {
    flow.push_back(doc::Spacer{6});
    doc::ParagraphStyle note_style = subtitle_style;
    flow.push_back(doc::Paragraph{doc::escape("（仅显示前 200 行，共 " + std::to_string(rows.total) +
                                              " 行 — 完整数据请用 CSV 导出）"),
                                  note_style});
  }
  return doc::render_pdf(page, flow);
}

std::string pdf_title(store::Db& db, const ExportConfig& config) {
  constexpr std::string_view SQL_COMPANY = "SELECT company_name FROM settings WHERE id = 1";
  // Both a missing settings row and a null name lead to the fallback; the row is tested first
  // because it is read right after.
  auto row = db.query_one(SQL_COMPANY);
  std::string company = (!row || row->is_null("company_name")) ? "Lojix" : row->text("company_name");
  return company + " — " + std::string(config.title);
}

std::string pdf_subtitle(size_t total) {
  return "导出时间: " + format_local(clock_now(), "%Y-%m-%d %H:%M") + " | 共 " + std::to_string(total) + " 条";
}

// The extension is given without its dot.
std::string export_file_name(const ExportConfig& config, std::string_view extension) {
  return std::string(config.key) + "_" + today_compact() + "." + std::string(extension);
}

}  // namespace lojix::exporter
