#pragma once
// The PDF layout layer: a document is a list of flowables (paragraphs, tables, spacers, rules,
// images) laid out from the top of the frame downwards and broken onto further pages of the
// same size. Everything is a plain value; render_pdf() turns the list into the bytes of a PDF.
//
//   using namespace lojix::documents;   // in a .cpp only
//   PageSetup page{A4, {mm(14), mm(14), mm(12), mm(12)}, "FATURA FT-20250101-0001"};
//   std::vector<Flowable> flow;
//   flow.push_back(Paragraph{"<b>Cliente:</b> " + escape(name), styles::cell});
//   Table table;
//   table.column_widths = {mm(8), FLEX, mm(14)};
//   table.rows.push_back({Cell::text("Item"), Cell::paragraph("Descrição", styles::cellB), ...});
//   table.rules.push_back(Rule::grid(0.4, Color::hex("#cbd5e1")));
//   flow.push_back(std::move(table));
//   std::string bytes = render_pdf(page, flow);
//
// Lengths are PDF points (1/72 inch); mm() converts millimetres. Rendering is thread-safe: each
// thread keeps its own Pango font map and context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lojix::documents {

constexpr double MM = 72.0 / 25.4;
constexpr double mm(double millimetres) { return millimetres * MM; }

struct Color {
  double r = 0, g = 0, b = 0;
  // "#rrggbb" or "#rgb"; throws std::invalid_argument for anything else.
  static Color hex(std::string_view text);
  static constexpr Color black() { return {0, 0, 0}; }
  static constexpr Color white() { return {1, 1, 1}; }
  bool operator==(const Color&) const = default;
};

enum class Align { left, center, right };
enum class VAlign { top, middle, bottom };

struct PageSize {
  double width = 0, height = 0;
};
inline constexpr PageSize A4{mm(210), mm(297)};
inline constexpr PageSize A5{mm(148), mm(210)};
inline constexpr PageSize A4_LANDSCAPE{mm(297), mm(210)};
inline constexpr PageSize SLIP_80{mm(80), mm(297)};  // 80 mm thermal roll, cut at A4 height

struct Margins {
  double left = 0, right = 0, top = 0, bottom = 0;
};

struct PageSetup {
  PageSize size = A4;
  Margins margins;
  std::string title;  // the PDF's document title metadata; no other metadata is set
  double frame_width() const { return size.width - margins.left - margins.right; }
  double frame_height() const { return size.height - margins.top - margins.bottom; }
};

// A paragraph style. Fonts are "Helvetica" and "Helvetica-Bold" (drawn with Nimbus Sans);
// characters those fonts lack (Chinese, ...) fall back to a font that has them.
struct ParagraphStyle {
  std::string font = "Helvetica";
  double size = 10;
  double leading = 12;  // baseline-to-baseline distance
  Align align = Align::left;
  Color color = Color::black();
  double space_before = 0;
  double space_after = 0;
};

// The shared styles of the A4/A5 sheets.
namespace styles {
extern const ParagraphStyle doc;    // Helvetica-Bold 13/16, centred: the sheet's heading
extern const ParagraphStyle hdr;    // Helvetica 8.5/11: letterhead lines after the first
extern const ParagraphStyle hdrB;   // Helvetica-Bold 9/11: first letterhead line, sub-headings
extern const ParagraphStyle cell;   // Helvetica 8.5/11: table cells, information lines
extern const ParagraphStyle cellB;  // Helvetica-Bold 8.5/11: table header cells
extern const ParagraphStyle total;  // Helvetica-Bold 11/14, right: the grand-total row
extern const ParagraphStyle foot;   // Helvetica 7.5/10, centred: footer and signature lines
extern const ParagraphStyle qr;     // Helvetica 6.5/8.5, centred, #808080: QR placeholder
extern const ParagraphStyle body;   // Helvetica 10/12: the default of plain table texts
extern const ParagraphStyle title;  // Helvetica-Bold 14/17, centred, 2 pt after: list titles
}  // namespace styles

// Escapes a data text (names, addresses, notes) for a paragraph's markup so that it prints as
// typed: & < > " ' become entities.
std::string escape(std::string_view text);

// A flowing paragraph that wraps at the available width. `markup` is text with inline markup:
//   <b>..</b>, <i>..</i>, <u>..</u>, <font color='#rrggbb' size=N name='Helvetica-Bold'>..</font>,
//   <br/> (line break), and the entities &amp; &lt; &gt; &quot; &apos; &nbsp; &#NNN; &#xHH;.
// Data texts must go through escape(). A word wider than the line is broken between two of its
// characters, and no hyphen is added there (an e-mail address or a code prints as written).
// With `wrap` false the lines are never broken: a line wider than its space (a figure in a
// narrow column) is set smaller until it fits, but not below 5 pt; a line that would need a
// smaller size wraps instead, as a wrapped paragraph would.
struct Paragraph {
  std::string markup;
  ParagraphStyle style;
  bool wrap = true;
};

// Vertical space.
struct Spacer {
  double height = 0;
};

// A horizontal rule, `width_fraction` of the frame (or cell) width, centred.
struct HRule {
  double thickness = 1;
  Color color = Color::black();
  double width_fraction = 1.0;
  double space_before = 1;
  double space_after = 1;
};

// An image file (PNG, JPEG, WebP, ...) scaled into a box of width × height points. With
// `keep_aspect` false it is stretched to the box; otherwise it is fitted inside it. An image that
// cannot be loaded draws nothing and takes no space. `data`, when not empty, is used instead of
// reading `path`.
struct Image {
  std::string path;
  std::string data;
  double width = 0, height = 0;
  bool keep_aspect = false;
  Align align = Align::center;  // placement in the frame when used as a flowable
};

struct Flowable;

// Flowables kept on one page, such as a slip line's description and its amount. A group that
// does not fit in what is left of the page but fits on an empty page starts on the next one; a
// group taller than a page flows as its parts would. In a table cell the parts stand one under
// the other.
struct KeepTogether {
  std::vector<Flowable> content;
};

// Per-cell style; unset members inherit the table's defaults, then the layer's defaults
// (padding 6 left/right and 3 top/bottom, bottom vertical alignment, no background).
// `align` moves the cell's content inside the cell: a paragraph is then set to its natural
// width and placed left, centred or right, its lines aligned by its own style. Without `align`
// a paragraph takes the cell's full width and aligns by its style.
struct CellStyle {
  std::optional<Align> align = std::nullopt;
  std::optional<VAlign> valign = std::nullopt;
  std::optional<double> padding_left = std::nullopt, padding_right = std::nullopt;
  std::optional<double> padding_top = std::nullopt, padding_bottom = std::nullopt;
  std::optional<Color> background = std::nullopt;
};

struct Cell {
  std::vector<Flowable> content;  // empty for an empty cell
  CellStyle style;
  // Conveniences: a cell with one paragraph of markup, or of a plain text (escaped, not wrapped:
  // set smaller when it is wider than the cell).
  static Cell paragraph(std::string markup, const ParagraphStyle& style);
  static Cell text(std::string_view plain, const ParagraphStyle& style = styles::body);
  static Cell empty();
};

// A rectangle of cells: columns col0..col1 and rows row0..row1, inclusive. Negative indexes
// count from the end (-1 = the last column or row), as in (0, 1, -1, -1) = every body row.
struct CellRange {
  int col0 = 0, row0 = 0, col1 = -1, row1 = -1;
};

// A style applied to every cell of a range; later entries win over earlier ones, and a
// cell's own style wins over them all.
struct RangeStyle {
  CellRange range;
  CellStyle style;
};

// A line drawn over a table.
struct Rule {
  enum class Kind {
    grid,        // every cell's box
    box,         // the outline of the range
    inner_grid,  // the lines between the cells of the range
    line_above,  // above each row of the range, across its columns
    line_below,  // below each row of the range, across its columns
  };
  Kind kind = Kind::grid;
  CellRange range;
  double width = 1;
  Color color = Color::black();

  static Rule grid(double width, Color color, CellRange range = {});
  static Rule box(double width, Color color, CellRange range = {});
  static Rule above_row(int row, double width, Color color = Color::black());
};

inline constexpr double FLEX = -1;  // a column width that shares the width left over

struct Table {
  // One width per column, in points; FLEX columns share the rest of the available width.
  // A table wider than the frame is centred on it and reaches into both margins.
  std::vector<double> column_widths;
  std::vector<std::vector<Cell>> rows;  // every row has one cell per column
  int repeat_rows = 0;                  // leading rows repeated at the top of every page
  CellStyle defaults;                   // applies to every cell
  std::vector<RangeStyle> range_styles;
  // Backgrounds cycled over the rows of `row_backgrounds_range` (e.g. white, #f8fafc for the
  // body rows); a cell's own or range background wins.
  std::vector<Color> row_backgrounds;
  CellRange row_backgrounds_range;
  std::vector<Rule> rules;
  Align align = Align::center;  // placement of a table narrower than the frame
};

struct PageBreak {};

struct Flowable : std::variant<Paragraph, Spacer, HRule, Image, Table, PageBreak, KeepTogether> {
  using variant::variant;
};

// Lays the flowables out on pages of `page` and returns the complete PDF file.
// Throws std::runtime_error when Cairo fails.
std::string render_pdf(const PageSetup& page, const std::vector<Flowable>& flow);

// Loads fontconfig's configuration and the fonts the documents use, so that the first document
// a request renders does not pay for it. Called once at server start; safe to call again.
void warm_up_fonts();

}  // namespace lojix::documents
