#include "common/text.h"
#include "documents/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <cairo-pdf.h>
#include <zlib.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include "common/files.h"
#include "documents/markup.h"

namespace lojix::documents {

// ---------------------------------------------------------------------------------------------
// Values

Color Color::hex(std::string_view text) {
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad colour: " + std::string(text));
  };
  if (text.size() == 7 && text[0] == '#') {
    return {(digit(text[1]) * 16 + digit(text[2])) / 255.0, (digit(text[3]) * 16 + digit(text[4])) / 255.0,
            (digit(text[5]) * 16 + digit(text[6])) / 255.0};
  }
  if (text.size() == 4 && text[0] == '#') {
    return {digit(text[1]) * 17 / 255.0, digit(text[2]) * 17 / 255.0, digit(text[3]) * 17 / 255.0};
  }
  throw std::invalid_argument("bad colour: " + std::string(text));
}

namespace styles {
const ParagraphStyle doc{"Helvetica-Bold", 13, 16, Align::center};
const ParagraphStyle hdr{"Helvetica", 8.5, 11, Align::left};
const ParagraphStyle hdrB{"Helvetica-Bold", 9, 11, Align::left};
const ParagraphStyle cell{"Helvetica", 8.5, 11, Align::left};
const ParagraphStyle cellB{"Helvetica-Bold", 8.5, 11, Align::left};
const ParagraphStyle total{"Helvetica-Bold", 11, 14, Align::right};
const ParagraphStyle foot{"Helvetica", 7.5, 10, Align::center};
const ParagraphStyle qr{"Helvetica", 6.5, 8.5, Align::center, Color{128 / 255.0, 128 / 255.0, 128 / 255.0}};
const ParagraphStyle body{"Helvetica", 10, 12, Align::left};
const ParagraphStyle title{"Helvetica-Bold", 14, 17, Align::center, Color::black(), 0, 2};
}  // namespace styles

std::string escape(std::string_view text) { return escape_html(text); }

Cell Cell::paragraph(std::string markup, const ParagraphStyle& style) {
  Cell cell;
  cell.content.push_back(Paragraph{std::move(markup), style});
  return cell;
}

Cell Cell::text(std::string_view plain, const ParagraphStyle& style) {
  // A plain text keeps its own line breaks and is never wrapped.
  std::string markup;
  size_t start = 0;
  while (true) {
    size_t end = plain.find('\n', start);
    markup += escape(plain.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    markup += "<br/>";
    start = end + 1;
  }
  Cell cell;
  cell.content.push_back(Paragraph{std::move(markup), style, false});
  return cell;
}

Cell Cell::empty() { return Cell{}; }

Rule Rule::grid(double width, Color color, CellRange range) { return Rule{Kind::grid, range, width, color}; }
Rule Rule::box(double width, Color color, CellRange range) { return Rule{Kind::box, range, width, color}; }
Rule Rule::above_row(int row, double width, Color color) {
  return Rule{Kind::line_above, CellRange{0, row, -1, row}, width, color};
}

// ---------------------------------------------------------------------------------------------
// Fonts: Pango's font maps are not thread-safe, so every render holds a font map and context of
// its own for its whole duration. They are kept in a pool rather than per thread: a request
// thread that renders for the first time then takes an already warmed font map instead of
// loading the fonts again (about 10 ms).

namespace {

constexpr double EPSILON = 1e-6;
// Baseline of a paragraph's first line below its top, as a fraction of the font size (the
// ascent of Helvetica's metrics), so that lines sit in their leading as in a typeset document.
constexpr double ASCENT = 0.718;
// The smallest size a line that must not wrap is set at to fit its space: the size of the
// smallest print of the documents (the note under the QR placeholder).
constexpr double SMALLEST_FITTED_SIZE = 5.0;

// Owning pointers for the objects of GLib, Pango and Cairo: each is released with its library's
// own function when the pointer goes, on every path out of the code that made it.
template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* object) const {
    if (object) Release(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using GTextPtr = std::unique_ptr<char, Releaser<g_free>>;
using AttributesPtr = std::unique_ptr<PangoAttrList, Releaser<pango_attr_list_unref>>;
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, Releaser<pango_font_description_free>>;
using FontOptionsPtr = std::unique_ptr<cairo_font_options_t, Releaser<cairo_font_options_destroy>>;
using ItemPtr = std::unique_ptr<PangoItem, Releaser<pango_item_free>>;
using CairoPtr = std::unique_ptr<cairo_t, Releaser<cairo_destroy>>;
using OwnedSurface = std::unique_ptr<cairo_surface_t, Releaser<cairo_surface_destroy>>;
// Laid-out items are values that may be copied: they share their layout or image surface.
using LayoutPtr = std::shared_ptr<PangoLayout>;
using SurfacePtr = std::shared_ptr<cairo_surface_t>;

// A line of text as the glyphs that draw it, positioned from the line's left end on its
// baseline, with the text and the clusters that map one to the other (so that the PDF's text
// can be extracted and searched). Each run is one font's part of the line.
struct GlyphRun {
  cairo_scaled_font_t* font = nullptr;  // owned by a Pango font the font context holds
  size_t glyph_end = 0, cluster_end = 0, text_end = 0;
};

struct ShapedLine {
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  std::string text;
  std::vector<GlyphRun> runs;  // none: a line Pango draws itself (colours, underlines, ...)
  bool drawable() const { return !runs.empty(); }
};

// A paragraph's text measured at a width: its lines, each shaped or left to Pango's layout.
struct MeasuredText {
  LayoutPtr layout;                           // null when no line needs it
  std::vector<PangoLayoutLine*> pango_lines;  // owned by the layout; one per line
  std::vector<ShapedLine> shaped;             // one per line
  std::vector<double> widths;                 // one per line
  double natural_width = 0;                   // widest line
  size_t line_count() const { return widths.size(); }
};
using MeasuredPtr = std::shared_ptr<const MeasuredText>;

struct FontContext {
  // Members go in reverse order: the shaped lines, the fonts they draw with, the descriptions,
  // then the contexts, then the map.
  GObjectPtr<PangoFontMap> map;
  GObjectPtr<PangoContext> context;
  // A second context with the same settings for the one-line texts shaped without a layout: its
  // font description changes with each text, which must never touch the layouts' context
  // (a layout whose context changed drops its lines).
  GObjectPtr<PangoContext> shaping;
  std::unordered_map<std::string, FontDescriptionPtr> descriptions;
  // The attributes of a paragraph without markup (add_text_attributes).
  AttributesPtr plain_attributes;
  // Every font a shaped line draws with, held for as long as the lines may be drawn.
  std::unordered_map<PangoFont*, GObjectPtr<PangoFont>> held_fonts;
  // One-line texts already shaped, by font, size and markup, kept across the renders that use
  // this context: a letterhead, the labels and the amounts of one shop repeat from one document
  // to the next. Null for a text that needs a full layout.
  std::unordered_map<std::string, MeasuredPtr> single_lines;
  // Paragraphs with markup or wrapped on several lines whose lines are all shaped, by font,
  // size, width, wrapping and markup; kept across renders in the same way.
  std::unordered_map<std::string, MeasuredPtr> paragraphs;
  // The model items of ascii_item(), by font, script and size (null when the sample did not make
  // one item).
  std::unordered_map<std::string, ItemPtr> ascii_items;

  FontContext() {
    map.reset(pango_cairo_font_map_new());
    // Font sizes are points and so are Cairo's PDF units.
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map.get()), 72.0);
    context.reset(create_context());
    shaping.reset(create_context());
    plain_attributes.reset(pango_attr_list_new());
    add_text_attributes(plain_attributes.get());
  }

  // What every paragraph's text is set with. Pango adds a hyphen where it breaks a word between
  // two characters; the documents print their texts as written, so it never does. Nor does it
  // join letters into ligatures: "fi" prints as the two letters, as in the shop's other
  // documents, and a document needs no font subset for the few ligature glyphs it would use.
  static void add_text_attributes(PangoAttrList* attributes) {
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    pango_attr_list_insert(attributes, pango_attr_font_features_new("liga=0"));
  }

  PangoContext* create_context() {
    PangoContext* created = pango_font_map_create_context(map.get());
    FontOptionsPtr options(cairo_font_options_create());
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(created, options.get());
    // Vector output: keep glyph positions exact instead of snapping them to whole units.
    pango_context_set_round_glyph_positions(created, FALSE);
    pango_context_set_language(created, pango_language_from_string("pt"));
    return created;
  }

  // The item a text of printable ASCII itemizes into in a style (its font, script and
  // attributes; the text's own offsets are set by the caller), or null when the text is not
  // printable ASCII. Letters make a Latin item; a text of figures and signs alone is in the
  // common script, as Pango's script runs have it.
  PangoItem* ascii_item(const ParagraphStyle& style, std::string_view text) {
    bool letters = false;
    for (char c : text) {
      if (c < 0x20 || c > 0x7E) return nullptr;
      letters = letters || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    std::string key = style.font;
    key += letters ? 'L' : 'C';
    key.append(reinterpret_cast<const char*>(&style.size), sizeof style.size);
    auto found = ascii_items.find(key);
    if (found == ascii_items.end()) {
      const char* sample = letters ? "Ab" : "12";
      pango_context_set_font_description(shaping.get(), description(style.font, style.size));
      GList* items = pango_itemize(shaping.get(), sample, 0, 2, plain_attributes.get(), nullptr);
      ItemPtr model;
      if (items && !items->next) {
        model.reset(static_cast<PangoItem*>(items->data));
      } else {
        for (GList* node = items; node; node = node->next) pango_item_free(static_cast<PangoItem*>(node->data));
      }
      g_list_free(items);
      found = ascii_items.emplace(std::move(key), std::move(model)).first;
    }
    return found->second.get();
  }

  cairo_scaled_font_t* hold(PangoFont* font) {
    auto found = held_fonts.find(font);
    if (found == held_fonts.end()) {
      found = held_fonts.emplace(font, GObjectPtr<PangoFont>(PANGO_FONT(g_object_ref(font)))).first;
    }
    return pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
  }

  // "Helvetica", "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique", ...
  const PangoFontDescription* description(const std::string& font, double size) {
    // The size's own bits, not its decimal text: formatting a double for every paragraph cost
    // more than the lookup itself.
    std::string key = font;
    key += '|';
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    auto found = descriptions.find(key);
    if (found != descriptions.end()) return found->second.get();
    FontDescriptionPtr owned(pango_font_description_new());
    PangoFontDescription* description = owned.get();
    size_t dash = font.find('-');
    std::string family = font.substr(0, dash);
    std::string variant = dash == std::string::npos ? "" : font.substr(dash + 1);
    pango_font_description_set_family(description, family.c_str());
    pango_font_description_set_weight(description,
                                      variant.find("Bold") != std::string::npos ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    bool slanted = variant.find("Oblique") != std::string::npos || variant.find("Italic") != std::string::npos;
    pango_font_description_set_style(description, slanted ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
    pango_font_description_set_size(description, static_cast<gint>(std::lround(size * PANGO_SCALE)));
    descriptions.emplace(key, std::move(owned));
    return description;
  }
};

std::mutex font_pool_mutex;
std::vector<std::unique_ptr<FontContext>>& font_pool() {
  static auto* pool = new std::vector<std::unique_ptr<FontContext>>();  // lives until exit
  return *pool;
}
thread_local FontContext* current_fonts = nullptr;

// Takes a font context from the pool (a new one when all are in use) for this thread's render.
class FontLease {
 public:
  FontLease() {
    {
      std::lock_guard lock(font_pool_mutex);
      if (!font_pool().empty()) {
        fonts_ = std::move(font_pool().back());
        font_pool().pop_back();
      }
    }
    if (!fonts_) fonts_ = std::make_unique<FontContext>();
    previous_ = current_fonts;
    current_fonts = fonts_.get();
  }
  ~FontLease() {
    current_fonts = previous_;
    std::lock_guard lock(font_pool_mutex);
    font_pool().push_back(std::move(fonts_));
  }
  FontLease(const FontLease&) = delete;
  FontLease& operator=(const FontLease&) = delete;
  FontContext& context() { return *fonts_; }

 private:
  std::unique_ptr<FontContext> fonts_;
  FontContext* previous_ = nullptr;
};

FontContext& thread_fonts() {
  if (!current_fonts) throw std::logic_error("fonts used outside a render");
  return *current_fonts;
}

// ---------------------------------------------------------------------------------------------
// Laid-out items: flowables measured at a given width, ready to draw.

struct LaidParagraph {
  MeasuredPtr text;  // never null
  ParagraphStyle style;
  double available_width = 0;

  size_t line_count() const { return text->line_count(); }
  double natural_width() const { return text->natural_width; }
  double height(size_t first, size_t last) const { return static_cast<double>(last - first) * style.leading; }
};

struct LaidImage {
  SurfacePtr surface;  // null when the image could not be loaded
  double width = 0, height = 0;
  Align align = Align::center;
};

struct LaidRule {
  HRule rule;
  double width = 0;
};

struct LaidSpacer {
  double height = 0;
};

struct LaidPageBreak {};

struct LaidTable;
using TablePtr = std::shared_ptr<LaidTable>;
struct LaidGroup;
using GroupPtr = std::shared_ptr<LaidGroup>;
using Laid = std::variant<LaidParagraph, LaidSpacer, LaidRule, LaidImage, TablePtr, LaidPageBreak, GroupPtr>;

struct LaidGroup {
  std::vector<Laid> content;
};

// Every dispatch on the kinds of flowable (measuring, sizing, drawing, page flow) is a visit
// with one overload per kind and no catch-all, so that a new kind does not compile until each
// of them handles it.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

struct ResolvedCellStyle {
  std::optional<Align> align;
  VAlign valign = VAlign::bottom;
  double padding_left = 6, padding_right = 6, padding_top = 3, padding_bottom = 3;
  std::optional<Color> background;
};

struct LaidCell {
  std::vector<Laid> content;
  double content_height = 0;
  ResolvedCellStyle style;
};

struct LaidTable {
  const Table* table = nullptr;
  std::vector<double> widths;
  std::vector<double> column_x;  // left edge of each column, relative to the table, plus the right edge
  double width = 0;
  double offset = 0;  // left edge relative to the available area
  std::vector<std::vector<LaidCell>> cells;
  std::vector<double> row_heights;
};

Laid measure(const Flowable& flowable, double width);

// Width taken by a laid item when something places it left, centred or right.
double block_width(const Laid& laid, bool shrink) {
  return std::visit(
      Overloaded{
          [&](const LaidParagraph& paragraph) { return shrink ? paragraph.natural_width() : paragraph.available_width; },
          [](const LaidSpacer&) { return 0.0; },
          [](const LaidRule& rule) { return rule.width; },
          [](const LaidImage& image) { return image.width; },
          [](const TablePtr& table) { return table->width; },
          [](const LaidPageBreak&) { return 0.0; },
          [&](const GroupPtr& group) {
            double width = 0;
            for (const Laid& part : group->content) width = std::max(width, block_width(part, shrink));
            return width;
          },
      },
      laid);
}

double full_height(const Laid& laid) {
  return std::visit(
      Overloaded{
          [](const LaidParagraph& paragraph) {
            return paragraph.style.space_before + paragraph.height(0, paragraph.line_count()) + paragraph.style.space_after;
          },
          [](const LaidSpacer& spacer) { return spacer.height; },
          [](const LaidRule& rule) { return rule.rule.space_before + rule.rule.thickness + rule.rule.space_after; },
          [](const LaidImage& image) { return image.height; },
          [](const TablePtr& table) {
            double height = 0;
            for (double row : table->row_heights) height += row;
            return height;
          },
          [](const LaidPageBreak&) { return 0.0; },
          [](const GroupPtr& group) {
            double height = 0;
            for (const Laid& part : group->content) height += full_height(part);
            return height;
          },
      },
      laid);
}

// Appends one item's glyphs to a shaped line, the item's left end at x (Pango units), as Pango's
// Cairo renderer would draw them; x moves on by the item's width. False when the item needs
// Pango's own drawing: right-to-left text, a glyph the fonts lack (Pango draws a box with its
// code), or an attribute that draws something besides the glyphs.
bool append_item(FontContext& fonts, const char* text, PangoItem* item, PangoGlyphString* glyphs, int& x,
                 ShapedLine& line, int rise = 0) {
  if (item->analysis.level % 2 != 0 || !item->analysis.font) return false;
  for (GSList* extra = item->analysis.extra_attrs; extra; extra = extra->next) {
    PangoAttrType type = static_cast<PangoAttribute*>(extra->data)->klass->type;
    if (type != PANGO_ATTR_INSERT_HYPHENS && type != PANGO_ATTR_FONT_FEATURES) return false;
  }
  for (int i = 0; i < glyphs->num_glyphs; ++i) {
    if (glyphs->glyphs[i].glyph & PANGO_GLYPH_UNKNOWN_FLAG) return false;
  }
  cairo_scaled_font_t* font = fonts.hold(item->analysis.font);
  if (!font || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) return false;

  PangoGlyphItem glyph_item{item, glyphs, 0, 0, 0};
  PangoGlyphItemIter iter;
  size_t text_start = line.text.size();
  if (pango_glyph_item_iter_init_start(&iter, &glyph_item, text)) {
    do {
      int count = iter.end_glyph - iter.start_glyph;
      for (int i = iter.start_glyph; i < iter.end_glyph; ++i) {
        if (glyphs->glyphs[i].glyph == PANGO_GLYPH_EMPTY) --count;
      }
      line.clusters.push_back({iter.end_index - iter.start_index, count});
    } while (pango_glyph_item_iter_next_cluster(&iter));
  }
  line.text.append(text + item->offset, static_cast<size_t>(item->length));
  for (int i = 0; i < glyphs->num_glyphs; ++i) {
    const PangoGlyphInfo& glyph = glyphs->glyphs[i];
    if (glyph.glyph != PANGO_GLYPH_EMPTY) {
      line.glyphs.push_back({glyph.glyph, static_cast<double>(x + glyph.geometry.x_offset) / PANGO_SCALE,
                             static_cast<double>(glyph.geometry.y_offset - rise) / PANGO_SCALE});
    }
    x += glyph.geometry.width;
  }
  if (line.text.size() - text_start != static_cast<size_t>(item->length)) return false;
  line.runs.push_back({font, line.glyphs.size(), line.clusters.size(), line.text.size()});
  return true;
}

// A line of a layout as glyphs, or an undrawable line (no runs) when Pango must draw it.
ShapedLine shape_layout_line(FontContext& fonts, PangoLayout* layout, PangoLayoutLine* pango_line) {
  ShapedLine line;
  const char* text = pango_layout_get_text(layout);
  int x = 0;
  for (GSList* run = pango_line->runs; run; run = run->next) {
    auto* glyph_item = static_cast<PangoGlyphItem*>(run->data);
    // A run may sit above or below the line's baseline (the layout aligns the baselines of a
    // line's fonts): its glyphs are drawn raised by its offset, as Pango draws them.
    if (glyph_item->start_x_offset != 0 || glyph_item->end_x_offset != 0 ||
        !append_item(fonts, text, glyph_item->item, glyph_item->glyphs, x, line, glyph_item->y_offset)) {
      return ShapedLine{};
    }
  }
  if (line.runs.empty()) return ShapedLine{};
  return line;
}

// The measured text from its layout as it now stands.
MeasuredText collect_lines(FontContext& fonts, const LayoutPtr& layout) {
  MeasuredText measured;
  measured.layout = layout;
  int count = pango_layout_get_line_count(layout.get());
  measured.pango_lines.reserve(static_cast<size_t>(count));
  measured.shaped.reserve(static_cast<size_t>(count));
  measured.widths.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), i);
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    double line_width = static_cast<double>(logical.width) / PANGO_SCALE;
    measured.pango_lines.push_back(line);
    measured.shaped.push_back(shape_layout_line(fonts, layout.get(), line));
    measured.widths.push_back(line_width);
    measured.natural_width = std::max(measured.natural_width, line_width);
  }
  return measured;
}

// Paragraphs laid out in the current render that keep their layout (a line Pango draws itself),
// by everything their layout depends on: the markup, the font and size, wrapping and the width.
// Each repeat shares the first one's layout, which is only read once measured; its own style
// (colour, alignment, leading) still goes with each copy. The memo lives for one render, as the
// layouts of the render do.
class ParagraphMemo {
 public:
  ParagraphMemo() : previous_(current_) { current_ = this; }
  ~ParagraphMemo() { current_ = previous_; }
  ParagraphMemo(const ParagraphMemo&) = delete;
  ParagraphMemo& operator=(const ParagraphMemo&) = delete;

  static ParagraphMemo* current() { return current_; }
  std::unordered_map<std::string, MeasuredPtr> laid;

 private:
  static thread_local ParagraphMemo* current_;
  ParagraphMemo* previous_;
};
thread_local ParagraphMemo* ParagraphMemo::current_ = nullptr;

void append_font_key(std::string& key, const ParagraphStyle& style) {
  key += style.font;
  key += '\0';
  key.append(reinterpret_cast<const char*>(&style.size), sizeof style.size);
}

std::string memo_key(const Paragraph& paragraph, double width) {
  std::string key;
  key.reserve(paragraph.style.font.size() + paragraph.markup.size() + 2 * sizeof(double) + 3);
  append_font_key(key, paragraph.style);
  key.append(reinterpret_cast<const char*>(&width), sizeof width);
  key += paragraph.wrap ? 'w' : 'n';
  key += paragraph.markup;
  return key;
}

// The shaped texts a font context keeps across renders: once a render leaves more than this
// many of one kind (a long list's figures and names), they are dropped.
constexpr size_t TEXTS_KEPT = 4096;
// And so are they, with the fonts they draw with, once this many fonts are held.
constexpr size_t FONTS_KEPT = 64;

// Whether Pango could set the text on more than one line whatever the width: a line or
// paragraph separator, or any other control character (a tab goes to a tab stop).
bool may_break_by_itself(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+2028 and U+2029, and the C1 controls U+0080..U+009F (U+0085 is a line break).
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
  }
  return false;
}

// A text without markup shaped as one line without a layout (itemized into its fonts and
// shaped), as a layout would set it when it fits its width; null when it needs the layout.
MeasuredPtr shape_single_line(FontContext& fonts, const ParagraphStyle& style, std::string_view markup) {
  if (!is_valid_utf8(markup)) return nullptr;
  PangoMarkup converted = to_pango_markup(markup);
  if (!converted.plain || may_break_by_itself(converted.text)) return nullptr;
  auto measured = std::make_shared<MeasuredText>();
  const std::string& text = converted.text;
  if (text.empty()) return measured;  // no lines
  GList* items = nullptr;
  if (PangoItem* model = fonts.ascii_item(style, text)) {
    // Printable ASCII is one item in the style's first font: the model's copy stretched over
    // the text, as itemizing it would give.
    PangoItem* item = pango_item_copy(model);
    item->offset = 0;
    item->length = static_cast<int>(text.size());
    item->num_chars = static_cast<int>(text.size());
    items = g_list_prepend(nullptr, item);
  } else {
    pango_context_set_font_description(fonts.shaping.get(), fonts.description(style.font, style.size));
    items = pango_itemize(fonts.shaping.get(), text.data(), 0, static_cast<int>(text.size()),
                          fonts.plain_attributes.get(), nullptr);
  }
  ShapedLine line;
  bool drawable = items != nullptr;
  int x = 0;
  PangoGlyphString* glyphs = pango_glyph_string_new();
  PangoFont* first_font = items ? static_cast<PangoItem*>(items->data)->analysis.font : nullptr;
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<PangoItem*>(node->data);
    // A line in two fonts (Chinese with Latin figures, say) has its runs' baselines aligned by
    // the layout: it is left to the layout.
    if (item->analysis.font != first_font) drawable = false;
    if (drawable) {
      pango_shape_item(item, text.data(), static_cast<int>(text.size()), nullptr, glyphs, PANGO_SHAPE_NONE);
      drawable = append_item(fonts, text.data(), item, glyphs, x, line);
    }
    pango_item_free(item);
  }
  pango_glyph_string_free(glyphs);
  g_list_free(items);
  if (!drawable || line.text.size() != text.size()) return nullptr;
  measured->pango_lines.push_back(nullptr);
  measured->shaped.push_back(std::move(line));
  measured->widths.push_back(static_cast<double>(x) / PANGO_SCALE);
  measured->natural_width = measured->widths.back();
  return measured;
}

MeasuredPtr lay_out_paragraph(const Paragraph& paragraph, double width);

// Whether a one-line text of `text_width` points fits a paragraph `width` wide: as a layout of
// that width decides it (whole Pango units), and always when the paragraph does not wrap and
// is not set smaller.
bool single_line_fits(const Paragraph& paragraph, const MeasuredText& measured, double width) {
  if (measured.line_count() == 0) return true;
  double text_width = measured.natural_width;
  if (!paragraph.wrap) return !(text_width > width + EPSILON && width > 0);
  return std::lround(text_width * PANGO_SCALE) <= static_cast<long>(std::max(1.0, width) * PANGO_SCALE);
}

LaidParagraph measure_paragraph(const Paragraph& paragraph, double width) {
  FontContext& fonts = thread_fonts();
  LaidParagraph laid;
  laid.style = paragraph.style;
  laid.available_width = width;
  // A one-line text (most table cells: numbers, codes, names) is shaped once per font and text
  // and reused at any width it fits.
  // The key is built in a buffer of the thread's: most lookups find their text, and a table of
  // thousands of cells then allocates nothing for them.
  static thread_local std::string key;
  key.clear();
  append_font_key(key, paragraph.style);
  key += paragraph.markup;
  auto single = fonts.single_lines.find(key);
  if (single == fonts.single_lines.end()) {
    single = fonts.single_lines.emplace(key, shape_single_line(fonts, paragraph.style, paragraph.markup)).first;
  }
  if (single->second && single_line_fits(paragraph, *single->second, width)) {
    laid.text = single->second;
    return laid;
  }
  // Other paragraphs by everything their lines depend on: kept across renders when every line
  // is shaped, for this render only when a line needs its layout.
  std::string memo_entry = memo_key(paragraph, width);
  auto kept = fonts.paragraphs.find(memo_entry);
  if (kept != fonts.paragraphs.end()) {
    laid.text = kept->second;
    return laid;
  }
  ParagraphMemo* memo = ParagraphMemo::current();
  if (memo) {
    auto found = memo->laid.find(memo_entry);
    if (found != memo->laid.end()) {
      laid.text = found->second;
      return laid;
    }
  }
  laid.text = lay_out_paragraph(paragraph, width);
  if (!laid.text->layout) {
    fonts.paragraphs.emplace(std::move(memo_entry), laid.text);
  } else if (memo) {
    memo->laid.emplace(std::move(memo_entry), laid.text);
  }
  return laid;
}

MeasuredPtr lay_out_paragraph(const Paragraph& paragraph, double width) {
  FontContext& fonts = thread_fonts();
  auto layout = LayoutPtr(pango_layout_new(fonts.context.get()), Releaser<g_object_unref>{});
  pango_layout_set_font_description(layout.get(), fonts.description(paragraph.style.font, paragraph.style.size));
  if (paragraph.wrap) {
    pango_layout_set_width(layout.get(), static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_width(layout.get(), -1);
  }
  // Stored text that is not UTF-8 prints with U+FFFD where its bad bytes are: a document never
  // fails over a name.
  std::string repaired;
  std::string_view markup = paragraph.markup;
  if (!is_valid_utf8(markup)) {
    repaired = valid_utf8(markup);
    markup = repaired;
  }
  PangoMarkup converted = to_pango_markup(markup);
  if (converted.plain) {
    pango_layout_set_text(layout.get(), converted.text.data(), static_cast<int>(converted.text.size()));
    pango_layout_set_attributes(layout.get(), fonts.plain_attributes.get());
  } else {
    PangoAttrList* attributes = nullptr;
    char* text = nullptr;
    if (pango_parse_markup(converted.text.data(), static_cast<int>(converted.text.size()), 0, &attributes, &text,
                           nullptr, nullptr)) {
      AttributesPtr owned_attributes(attributes);
      GTextPtr owned_text(text);
      FontContext::add_text_attributes(attributes);
      pango_layout_set_text(layout.get(), text, -1);
      pango_layout_set_attributes(layout.get(), attributes);
    } else {
      // Markup the parser refuses still prints, as its bare text.
      std::string bare = markup_to_plain(markup);
      pango_layout_set_text(layout.get(), bare.data(), static_cast<int>(bare.size()));
      pango_layout_set_attributes(layout.get(), fonts.plain_attributes.get());
    }
  }
  // An empty paragraph has no lines and no height.
  if (pango_layout_get_character_count(layout.get()) == 0) return std::make_shared<MeasuredText>();
  auto measured = std::make_shared<MeasuredText>(collect_lines(fonts, layout));
  if (!paragraph.wrap && measured->natural_width > width + EPSILON && width > 0) {
    // A line that must not wrap and is wider than its space: set smaller to fit, or wrapped when
    // that would take too small a size. The leading and the baseline stay the style's, so that
    // the line still stands level with its neighbours.
    double fitted = paragraph.style.size * width / measured->natural_width;
    if (fitted >= SMALLEST_FITTED_SIZE) {
      FontDescriptionPtr smaller(pango_font_description_copy(fonts.description(paragraph.style.font, paragraph.style.size)));
      pango_font_description_set_size(smaller.get(), static_cast<gint>(std::floor(fitted * PANGO_SCALE)));
      pango_layout_set_font_description(layout.get(), smaller.get());
    } else {
      pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
      pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    *measured = collect_lines(fonts, layout);
  }
  // The layout stays only for the lines Pango draws itself.
  bool needs_layout = false;
  for (const ShapedLine& line : measured->shaped) needs_layout = needs_layout || !line.drawable();
  if (!needs_layout) {
    measured->layout.reset();
    for (PangoLayoutLine*& line : measured->pango_lines) line = nullptr;
  }
  return measured;
}

// ---------------------------------------------------------------------------------------------
// Images

SurfacePtr surface_from_pixbuf(GdkPixbuf* pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  int source_stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* source = gdk_pixbuf_read_pixels(pixbuf);
  SurfacePtr owned(cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height),
                   Releaser<cairo_surface_destroy>{});
  cairo_surface_t* surface = owned.get();
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface);
  unsigned char* target = cairo_image_surface_get_data(surface);
  int target_stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    const guchar* in = source + static_cast<ptrdiff_t>(y) * source_stride;
    auto* out = reinterpret_cast<uint32_t*>(target + static_cast<ptrdiff_t>(y) * target_stride);
    for (int x = 0; x < width; ++x, in += channels) {
      uint32_t r = in[0], g = in[1], b = in[2], a = alpha ? in[3] : 255;
      if (a != 255) {  // Cairo wants premultiplied alpha
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
      }
      out[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface);
  return owned;
}

// The image as a Cairo surface; a JPEG carries its original data so that the PDF embeds it as is.
SurfacePtr load_image(const Image& image) {
  std::string bytes;
  if (!image.data.empty()) {
    bytes = image.data;
  } else {
    if (image.path.empty()) return nullptr;
    auto file = read_file(image.path);
    if (!file || file->empty()) return nullptr;
    bytes = std::move(*file);
  }
  GObjectPtr<GdkPixbufLoader> owned_loader(gdk_pixbuf_loader_new());
  GdkPixbufLoader* loader = owned_loader.get();
  bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;  // owned by the loader
  if (!pixbuf) return nullptr;
  SurfacePtr surface = surface_from_pixbuf(pixbuf);
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  if (surface && format) {
    GTextPtr name(gdk_pixbuf_format_get_name(format));
    if (name && std::strcmp(name.get(), "jpeg") == 0) {
      void* copy = std::malloc(bytes.size());
      if (copy) {
        std::memcpy(copy, bytes.data(), bytes.size());
        if (cairo_surface_set_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG, static_cast<unsigned char*>(copy),
                                        bytes.size(), std::free, copy) != CAIRO_STATUS_SUCCESS) {
          std::free(copy);
        }
      }
    }
  }
  return surface;
}

LaidImage measure_image(const Image& image, double available) {
  LaidImage laid;
  laid.align = image.align;
  laid.surface = load_image(image);
  if (!laid.surface) return laid;  // left out: no size, nothing drawn
  double box_width = image.width > 0 ? image.width : available;
  double box_height = image.height;
  int pixels_wide = cairo_image_surface_get_width(laid.surface.get());
  int pixels_high = cairo_image_surface_get_height(laid.surface.get());
  if (pixels_wide <= 0 || pixels_high <= 0) {
    laid.surface.reset();
    return laid;
  }
  if (box_height <= 0) box_height = box_width * pixels_high / pixels_wide;
  if (image.keep_aspect) {
    double scale = std::min(box_width / pixels_wide, box_height / pixels_high);
    laid.width = pixels_wide * scale;
    laid.height = pixels_high * scale;
  } else {
    laid.width = box_width;
    laid.height = box_height;
  }
  return laid;
}

// ---------------------------------------------------------------------------------------------
// Tables

int resolve_index(int index, int count) { return index < 0 ? count + index : index; }

struct Span {
  int c0, r0, c1, r1;
  bool contains(int column, int row) const { return column >= c0 && column <= c1 && row >= r0 && row <= r1; }
};

Span resolve(const CellRange& range, int columns, int rows) {
  Span span{resolve_index(range.col0, columns), resolve_index(range.row0, rows), resolve_index(range.col1, columns),
            resolve_index(range.row1, rows)};
  span.c0 = std::max(span.c0, 0);
  span.r0 = std::max(span.r0, 0);
  span.c1 = std::min(span.c1, columns - 1);
  span.r1 = std::min(span.r1, rows - 1);
  return span;
}

void merge(ResolvedCellStyle& into, const CellStyle& style) {
  if (style.align) into.align = style.align;
  if (style.valign) into.valign = *style.valign;
  if (style.padding_left) into.padding_left = *style.padding_left;
  if (style.padding_right) into.padding_right = *style.padding_right;
  if (style.padding_top) into.padding_top = *style.padding_top;
  if (style.padding_bottom) into.padding_bottom = *style.padding_bottom;
  if (style.background) into.background = style.background;
}

TablePtr measure_table(const Table& table, double available) {
  auto laid = std::make_shared<LaidTable>();
  laid->table = &table;
  size_t columns = table.column_widths.size();
  if (columns == 0 && !table.rows.empty()) columns = table.rows.front().size();
  double fixed = 0;
  int flexible = 0;
  for (size_t c = 0; c < columns; ++c) {
    double width = c < table.column_widths.size() ? table.column_widths[c] : FLEX;
    if (width < 0) {
      ++flexible;
    } else {
      fixed += width;
    }
  }
  double share = flexible > 0 ? std::max(0.0, available - fixed) / flexible : 0;
  double x = 0;
  for (size_t c = 0; c < columns; ++c) {
    double width = c < table.column_widths.size() ? table.column_widths[c] : FLEX;
    if (width < 0) width = share;
    laid->widths.push_back(width);
    laid->column_x.push_back(x);
    x += width;
  }
  laid->column_x.push_back(x);
  laid->width = x;
  if (laid->width > available + EPSILON) {
    laid->offset = (available - laid->width) / 2;
  } else if (table.align == Align::center) {
    laid->offset = (available - laid->width) / 2;
  } else if (table.align == Align::right) {
    laid->offset = available - laid->width;
  }

  int column_count = static_cast<int>(columns);
  int row_count = static_cast<int>(table.rows.size());
  std::vector<Span> range_spans;
  range_spans.reserve(table.range_styles.size());
  for (const RangeStyle& range_style : table.range_styles) {
    range_spans.push_back(resolve(range_style.range, column_count, row_count));
  }
  laid->cells.resize(table.rows.size());
  laid->row_heights.resize(table.rows.size(), 0);
  for (int r = 0; r < row_count; ++r) {
    const std::vector<Cell>& row = table.rows[static_cast<size_t>(r)];
    std::vector<LaidCell>& laid_row = laid->cells[static_cast<size_t>(r)];
    laid_row.resize(columns);
    double row_height = 0;
    for (int c = 0; c < column_count; ++c) {
      LaidCell& cell = laid_row[static_cast<size_t>(c)];
      merge(cell.style, table.defaults);
      for (size_t i = 0; i < range_spans.size(); ++i) {
        if (range_spans[i].contains(c, r)) merge(cell.style, table.range_styles[i].style);
      }
      const Cell* source = static_cast<size_t>(c) < row.size() ? &row[static_cast<size_t>(c)] : nullptr;
      if (source) merge(cell.style, source->style);
      double inner = std::max(0.0, laid->widths[static_cast<size_t>(c)] - cell.style.padding_left - cell.style.padding_right);
      if (source) {
        for (const Flowable& flowable : source->content) {
          cell.content.push_back(measure(flowable, inner));
          cell.content_height += full_height(cell.content.back());
        }
      }
      row_height = std::max(row_height, cell.content_height + cell.style.padding_top + cell.style.padding_bottom);
    }
    laid->row_heights[static_cast<size_t>(r)] = row_height;
  }
  return laid;
}

Laid measure(const Flowable& flowable, double width) {
  return std::visit(
      Overloaded{
          [&](const Paragraph& paragraph) -> Laid { return measure_paragraph(paragraph, width); },
          [](const Spacer& spacer) -> Laid { return LaidSpacer{spacer.height}; },
          [&](const HRule& rule) -> Laid { return LaidRule{rule, width * rule.width_fraction}; },
          [&](const Image& image) -> Laid { return measure_image(image, width); },
          [&](const Table& table) -> Laid { return measure_table(table, width); },
          [](const PageBreak&) -> Laid { return LaidPageBreak{}; },
          [&](const KeepTogether& keep) -> Laid {
            auto group = std::make_shared<LaidGroup>();
            group->content.reserve(keep.content.size());
            for (const Flowable& part : keep.content) group->content.push_back(measure(part, width));
            return group;
          },
      },
      static_cast<const Flowable::variant&>(flowable));
}

// ---------------------------------------------------------------------------------------------
// Drawing

void set_colour(cairo_t* cr, const Color& color) { cairo_set_source_rgb(cr, color.r, color.g, color.b); }

double align_offset(Align align, double space, double width) {
  switch (align) {
    case Align::left: return 0;
    case Align::center: return (space - width) / 2;
    case Align::right: return space - width;
  }
  return 0;
}

// The shaped lines of a page waiting to be drawn: one text-showing operation for each stretch of
// text in one font and colour instead of one per line, for far fewer operations in Cairo's record
// of the page (each is analysed, then written, when the page is shown). Anything else that draws
// (fills, strokes, images, a line Pango draws itself) and the end of a page flush it first, so
// that the page is painted, and its text ordered, as if each line had been drawn at once.
class TextBatch {
 public:
  TextBatch() : previous_(current_) { current_ = this; }
  ~TextBatch() { current_ = previous_; }
  TextBatch(const TextBatch&) = delete;
  TextBatch& operator=(const TextBatch&) = delete;
  static TextBatch* current() { return current_; }

  // The line's runs join the text waiting to be drawn, in order.
  void add(const ShapedLine& line, double x, double baseline, const Color& colour) {
    size_t glyph_start = 0, cluster_start = 0, text_start = 0;
    for (const GlyphRun& run : line.runs) {
      Segment& segment = segment_for(run.font, colour);
      for (size_t i = glyph_start; i < run.glyph_end; ++i) {
        const cairo_glyph_t& glyph = line.glyphs[i];
        segment.glyphs.push_back({glyph.index, x + glyph.x, baseline + glyph.y});
      }
      segment.clusters.insert(segment.clusters.end(), line.clusters.begin() + static_cast<ptrdiff_t>(cluster_start),
                              line.clusters.begin() + static_cast<ptrdiff_t>(run.cluster_end));
      segment.text.append(line.text, text_start, run.text_end - text_start);
      glyph_start = run.glyph_end;
      cluster_start = run.cluster_end;
      text_start = run.text_end;
    }
  }

  void flush(cairo_t* cr) {
    for (size_t i = 0; i < used_; ++i) {
      Segment& segment = segments_[i];
      cairo_set_source_rgb(cr, segment.colour.r, segment.colour.g, segment.colour.b);
      cairo_set_scaled_font(cr, segment.font);
      cairo_show_text_glyphs(cr, segment.text.data(), static_cast<int>(segment.text.size()), segment.glyphs.data(),
                             static_cast<int>(segment.glyphs.size()), segment.clusters.data(),
                             static_cast<int>(segment.clusters.size()), static_cast<cairo_text_cluster_flags_t>(0));
      segment.glyphs.clear();
      segment.clusters.clear();
      segment.text.clear();
    }
    used_ = 0;
  }

 private:
  // Text in one font and colour, drawn with one operation.
  struct Segment {
    cairo_scaled_font_t* font = nullptr;
    Color colour;
    std::vector<cairo_glyph_t> glyphs;
    std::vector<cairo_text_cluster_t> clusters;
    std::string text;
  };

  // The last segment when it has this font and colour, else a new one after it: the page's text
  // keeps the order it was laid out in (text extraction and screen readers follow it).
  Segment& segment_for(cairo_scaled_font_t* font, const Color& colour) {
    if (used_ > 0 && segments_[used_ - 1].font == font && segments_[used_ - 1].colour == colour) return segments_[used_ - 1];
    if (used_ == segments_.size()) segments_.emplace_back();
    Segment& segment = segments_[used_++];
    segment.font = font;
    segment.colour = colour;
    return segment;
  }

  std::vector<Segment> segments_;  // the first used_ hold text; the others keep their capacity
  size_t used_ = 0;
  static thread_local TextBatch* current_;
  TextBatch* previous_;
};
thread_local TextBatch* TextBatch::current_ = nullptr;

// Draws the waiting text before something that may cover it or be covered by it.
void flush_text(cairo_t* cr) {
  if (TextBatch* batch = TextBatch::current()) batch->flush(cr);
}

// Lines first..last of a paragraph, the block's left edge at x and its top at y. `block` is
// the width the lines align in.
void draw_paragraph_lines(cairo_t* cr, const LaidParagraph& paragraph, size_t first, size_t last, double x, double y,
                          double block) {
  const MeasuredText& text = *paragraph.text;
  TextBatch* batch = TextBatch::current();
  double baseline = y + paragraph.style.size * ASCENT;
  for (size_t i = first; i < last; ++i) {
    double line_x = x + align_offset(paragraph.style.align, block, text.widths[i]);
    const ShapedLine& shaped = text.shaped[i];
    if (batch && shaped.drawable()) {
      batch->add(shaped, line_x, baseline, paragraph.style.color);
    } else if (text.pango_lines[i]) {
      flush_text(cr);
      set_colour(cr, paragraph.style.color);
      cairo_move_to(cr, line_x, baseline);
      pango_cairo_show_layout_line(cr, text.pango_lines[i]);
    } else {
      TextBatch alone;  // drawn at once
      alone.add(shaped, line_x, baseline, paragraph.style.color);
      alone.flush(cr);
    }
    baseline += paragraph.style.leading;
  }
}

void draw_rule(cairo_t* cr, const LaidRule& rule, double x, double y, double available) {
  double left = x + (available - rule.width) / 2;
  double middle = y + rule.rule.space_before + rule.rule.thickness / 2;
  flush_text(cr);
  cairo_save(cr);
  set_colour(cr, rule.rule.color);
  cairo_set_line_width(cr, rule.rule.thickness);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_move_to(cr, left, middle);
  cairo_line_to(cr, left + rule.width, middle);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void draw_image(cairo_t* cr, const LaidImage& image, double x, double y) {
  if (!image.surface) return;
  int pixels_wide = cairo_image_surface_get_width(image.surface.get());
  int pixels_high = cairo_image_surface_get_height(image.surface.get());
  flush_text(cr);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, image.width / pixels_wide, image.height / pixels_high);
  cairo_set_source_surface(cr, image.surface.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_rectangle(cr, 0, 0, pixels_wide, pixels_high);
  cairo_fill(cr);
  cairo_restore(cr);
}

void draw_table_rows(cairo_t* cr, const LaidTable& table, const std::vector<int>& rows, double x, double y);

// A laid item drawn whole inside a box of `available` width, its top at y.
void draw_whole(cairo_t* cr, const Laid& laid, double x, double y, double available, std::optional<Align> align) {
  double offset = align ? align_offset(*align, available, block_width(laid, true)) : 0;
  std::visit(Overloaded{
                 [&](const LaidParagraph& paragraph) {
                   double block = align ? paragraph.natural_width() : available;
                   draw_paragraph_lines(cr, paragraph, 0, paragraph.line_count(), x + offset,
                                        y + paragraph.style.space_before, block);
                 },
                 [](const LaidSpacer&) {},
                 [&](const LaidRule& rule) { draw_rule(cr, rule, x, y, available); },
                 [&](const LaidImage& image) {
                   double image_offset = align ? offset : align_offset(image.align, available, image.width);
                   draw_image(cr, image, x + image_offset, y);
                 },
                 [&](const TablePtr& nested) {
                   std::vector<int> rows(nested->row_heights.size());
                   for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
                   double table_x = align ? x + offset : x + nested->offset;
                   draw_table_rows(cr, *nested, rows, table_x, y);
                 },
                 [](const LaidPageBreak&) {},
                 [&](const GroupPtr& group) {
                   double part_y = y;
                   for (const Laid& part : group->content) {
                     draw_whole(cr, part, x, part_y, available, align);
                     part_y += full_height(part);
                   }
                 },
             },
             laid);
}

void stroke_line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
}

// Draws the given rows (indexes into the table, in order) one under the other from y.
void draw_table_rows(cairo_t* cr, const LaidTable& table, const std::vector<int>& rows, double x, double y) {
  const Table& source = *table.table;
  int columns = static_cast<int>(table.widths.size());
  int row_count = static_cast<int>(table.row_heights.size());
  std::vector<double> tops(rows.size());
  double cursor = y;
  for (size_t i = 0; i < rows.size(); ++i) {
    tops[i] = cursor;
    cursor += table.row_heights[static_cast<size_t>(rows[i])];
  }
  auto row_height = [&](size_t i) { return table.row_heights[static_cast<size_t>(rows[i])]; };

  // Backgrounds: alternating row colours, then each cell's own.
  flush_text(cr);
  if (!source.row_backgrounds.empty()) {
    Span span = resolve(source.row_backgrounds_range, columns, row_count);
    for (size_t i = 0; i < rows.size(); ++i) {
      int r = rows[i];
      if (r < span.r0 || r > span.r1 || span.c0 > span.c1) continue;
      const Color& color = source.row_backgrounds[static_cast<size_t>(r - span.r0) % source.row_backgrounds.size()];
      set_colour(cr, color);
      cairo_rectangle(cr, x + table.column_x[static_cast<size_t>(span.c0)], tops[i],
                      table.column_x[static_cast<size_t>(span.c1) + 1] - table.column_x[static_cast<size_t>(span.c0)],
                      row_height(i));
      cairo_fill(cr);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<LaidCell>& cells = table.cells[static_cast<size_t>(rows[i])];
    for (int c = 0; c < columns; ++c) {
      const LaidCell& cell = cells[static_cast<size_t>(c)];
      if (!cell.style.background) continue;
      set_colour(cr, *cell.style.background);
      cairo_rectangle(cr, x + table.column_x[static_cast<size_t>(c)], tops[i], table.widths[static_cast<size_t>(c)],
                      row_height(i));
      cairo_fill(cr);
    }
  }

  // Contents.
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<LaidCell>& cells = table.cells[static_cast<size_t>(rows[i])];
    for (int c = 0; c < columns; ++c) {
      const LaidCell& cell = cells[static_cast<size_t>(c)];
      if (cell.content.empty()) continue;
      const ResolvedCellStyle& style = cell.style;
      double inner_width = std::max(0.0, table.widths[static_cast<size_t>(c)] - style.padding_left - style.padding_right);
      double inner_height = row_height(i) - style.padding_top - style.padding_bottom;
      double content_y = tops[i] + style.padding_top;
      if (style.valign == VAlign::bottom) {
        content_y += inner_height - cell.content_height;
      } else if (style.valign == VAlign::middle) {
        content_y += (inner_height - cell.content_height) / 2;
      }
      double content_x = x + table.column_x[static_cast<size_t>(c)] + style.padding_left;
      for (const Laid& laid : cell.content) {
        draw_whole(cr, laid, content_x, content_y, inner_width, style.align);
        content_y += full_height(laid);
      }
    }
  }

  // Lines over everything.
  flush_text(cr);
  cairo_save(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  for (const Rule& rule : source.rules) {
    Span span = resolve(rule.range, columns, row_count);
    if (span.c0 > span.c1 || span.r0 > span.r1) continue;
    double left = x + table.column_x[static_cast<size_t>(span.c0)];
    double right = x + table.column_x[static_cast<size_t>(span.c1) + 1];
    std::vector<size_t> visible;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] >= span.r0 && rows[i] <= span.r1) visible.push_back(i);
    }
    if (visible.empty()) continue;
    set_colour(cr, rule.color);
    cairo_set_line_width(cr, rule.width);
    switch (rule.kind) {
      case Rule::Kind::grid: {
        // The rows of a range drawn on one page always stand one under the other, so the grid
        // is one line per row edge and one per column edge (far fewer path segments than a box
        // per cell, for the same picture).
        double top = tops[visible.front()];
        double bottom = tops[visible.back()] + row_height(visible.back());
        for (size_t i : visible) stroke_line(cr, left, tops[i], right, tops[i]);
        stroke_line(cr, left, bottom, right, bottom);
        for (int c = span.c0; c <= span.c1 + 1; ++c) {
          double column = x + table.column_x[static_cast<size_t>(c)];
          stroke_line(cr, column, top, column, bottom);
        }
        break;
      }
      case Rule::Kind::box: {
        double top = tops[visible.front()];
        double bottom = tops[visible.back()] + row_height(visible.back());
        cairo_rectangle(cr, left, top, right - left, bottom - top);
        break;
      }
      case Rule::Kind::inner_grid:
        for (size_t k = 0; k < visible.size(); ++k) {
          size_t i = visible[k];
          double top = tops[i], bottom = tops[i] + row_height(i);
          if (k > 0) stroke_line(cr, left, top, right, top);
          for (int c = span.c0 + 1; c <= span.c1; ++c) {
            double column = x + table.column_x[static_cast<size_t>(c)];
            stroke_line(cr, column, top, column, bottom);
          }
        }
        break;
      case Rule::Kind::line_above:
        for (size_t i : visible) stroke_line(cr, left, tops[i], right, tops[i]);
        break;
      case Rule::Kind::line_below:
        for (size_t i : visible) stroke_line(cr, left, tops[i] + row_height(i), right, tops[i] + row_height(i));
        break;
    }
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// ---------------------------------------------------------------------------------------------
// Page flow

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

class Pager {
 public:
  Pager(cairo_t* cr, const PageSetup& page) : cr_(cr), page_(page), y_(page.margins.top) {}

  void place(const Laid& laid) {
    std::visit([&](const auto& item) { place_item(item); }, laid);
  }

 private:
  double left() const { return page_.margins.left; }
  double width() const { return page_.frame_width(); }
  double room() const { return page_.size.height - page_.margins.bottom - y_; }
  bool fits(double height) const { return height <= room() + EPSILON; }

  void new_page() {
    flush_text(cr_);
    cairo_show_page(cr_);
    y_ = page_.margins.top;
    at_top_ = true;
  }

  void place_item(const LaidPageBreak&) {
    if (!at_top_) new_page();
  }

  void place_item(const LaidSpacer& spacer) {
    // A space that does not fit ends the page; the next page does not start with it.
    if (!fits(spacer.height)) {
      new_page();
      return;
    }
    y_ += spacer.height;
    at_top_ = false;
  }

  void place_item(const LaidRule& rule) { place_block(Laid(rule)); }
  void place_item(const LaidImage& image) {
    if (!image.surface) return;
    place_block(Laid(image));
  }

  void place_block(const Laid& laid) {
    double height = full_height(laid);
    if (!fits(height) && !at_top_) new_page();
    draw_whole(cr_, laid, left(), y_, width(), std::nullopt);
    y_ += height;
    at_top_ = false;
  }

  void place_item(const LaidParagraph& paragraph) {
    size_t first = 0;
    size_t count = paragraph.line_count();
    if (count == 0) {
      // An empty paragraph still keeps its spaces.
      y_ += (at_top_ ? 0 : paragraph.style.space_before) + paragraph.style.space_after;
      return;
    }
    while (first < count) {
      double before = at_top_ ? 0 : paragraph.style.space_before;
      size_t fitting = 0;
      double available = room() - before;
      if (available + EPSILON >= paragraph.style.leading) {
        fitting = static_cast<size_t>(std::floor((available + EPSILON) / paragraph.style.leading));
      }
      fitting = std::min(fitting, count - first);
      if (fitting == 0) {
        if (!at_top_) {
          new_page();
          continue;
        }
        fitting = 1;  // a page too short for one line: print it anyway rather than loop
      }
      draw_paragraph_lines(cr_, paragraph, first, first + fitting, left(), y_ + before, width());
      y_ += before + paragraph.height(first, first + fitting);
      first += fitting;
      at_top_ = false;
      if (first < count) new_page();
    }
    y_ += paragraph.style.space_after;
  }

  void place_item(const GroupPtr& group) {
    double height = full_height(Laid(group));
    if (!fits(height) && !at_top_ && height <= page_.frame_height() + EPSILON) new_page();
    for (const Laid& part : group->content) place(part);
  }

  void place_item(const TablePtr& table) {
    size_t count = table->row_heights.size();
    size_t header = std::min(static_cast<size_t>(std::max(table->table->repeat_rows, 0)), count);
    size_t next = 0;
    bool first_part = true;
    while (next < count) {
      std::vector<int> rows;
      double height = 0;
      if (!first_part) {
        for (size_t r = 0; r < header; ++r) {
          rows.push_back(static_cast<int>(r));
          height += table->row_heights[r];
        }
      }
      size_t start = next;
      size_t cursor = next;
      while (cursor < count && fits(height + table->row_heights[cursor])) {
        rows.push_back(static_cast<int>(cursor));
        height += table->row_heights[cursor];
        ++cursor;
      }
      // Nothing but the header rows on this page: start the table on the next one instead.
      bool only_header = first_part && cursor <= header && cursor < count;
      if (cursor == start || only_header) {
        if (!at_top_) {
          new_page();
          continue;
        }
        if (cursor == start) {  // a row taller than a page: print it and let it run over
          rows.push_back(static_cast<int>(cursor));
          height += table->row_heights[cursor];
          ++cursor;
        }
      }
      draw_table_rows(cr_, *table, rows, left() + table->offset, y_);
      y_ += height;
      at_top_ = false;
      next = cursor;
      first_part = false;
      if (next < count) new_page();
    }
  }

  cairo_t* cr_;
  const PageSetup& page_;
  double y_;
  bool at_top_ = true;
};

// Cairo compresses every stream of a PDF at zlib's default level and has no setting for it. The
// streams it writes when the surface is finished (the last page is shown before) are the font
// programs, CFF and TrueType subsets that deflate hardly shrinks (10 KB to 9 KB), and their
// small character maps; compressing them took about 40 % of a one-page document's time. They are
// stored instead, for a few kilobytes more per document: Cairo's call to deflateInit_ is served by
// the definition below (the program's own symbols are found before zlib's), which asks for no
// compression while this thread finishes a surface and otherwise does exactly what zlib's
// deflateInit_ does.
thread_local bool storing_streams = false;

class StoredStreams {
 public:
  StoredStreams() { storing_streams = true; }
  ~StoredStreams() { storing_streams = false; }
  StoredStreams(const StoredStreams&) = delete;
  StoredStreams& operator=(const StoredStreams&) = delete;
};

}  // namespace

std::string render_pdf(const PageSetup& page, const std::vector<Flowable>& flow) {
  // Declared first: every layout of this render is gone before the font context goes back.
  FontLease fonts;
  ParagraphMemo memo;  // its layouts go before the font context does
  TextBatch batch;
  std::string bytes;
  bytes.reserve(32 * 1024);
  // After the bytes: the surface writes into them until it is gone.
  OwnedSurface surface(cairo_pdf_surface_create_for_stream(append_to_string, &bytes, page.size.width, page.size.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cannot create a PDF: ") + cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  if (!page.title.empty())
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, valid_utf8(page.title).c_str());
  cairo_status_t status = CAIRO_STATUS_SUCCESS;
  {
    CairoPtr cr(cairo_create(surface.get()));
    // Measure everything at the frame width first, then flow it onto the pages.
    std::vector<Laid> laid;
    laid.reserve(flow.size());
    for (const Flowable& flowable : flow) laid.push_back(measure(flowable, page.frame_width()));
    Pager pager(cr.get(), page);
    for (const Laid& item : laid) pager.place(item);
    batch.flush(cr.get());
    // The last page is shown here, so that finishing the surface writes the fonts alone.
    cairo_show_page(cr.get());
    status = cairo_status(cr.get());
  }
  // Nothing of this render is drawn any more: the texts it leaves are trimmed here.
  FontContext& context = fonts.context();
  if (context.single_lines.size() > TEXTS_KEPT || context.paragraphs.size() > TEXTS_KEPT ||
      context.held_fonts.size() > FONTS_KEPT) {
    context.single_lines.clear();
    context.paragraphs.clear();
    context.held_fonts.clear();  // a text set smaller to fit holds a font of its own size
  }
  {
    StoredStreams stored;
    cairo_surface_finish(surface.get());
  }
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
  surface.reset();
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string("cannot write a PDF: ") + cairo_status_to_string(status));
  return bytes;
}

void warm_up_fonts() {
  // One small document with every font and size the renderers use loads fontconfig's
  // configuration, the font files and their sizes into a pooled font context, and runs Cairo's
  // PDF font subsetting once.
  PageSetup page{A4, {mm(14), mm(14), mm(12), mm(12)}, "warm-up"};
  std::vector<Flowable> flow;
  const ParagraphStyle* shared[] = {&styles::doc,  &styles::hdr,  &styles::hdrB, &styles::cell, &styles::cellB,
                                    &styles::total, &styles::foot, &styles::qr,   &styles::body, &styles::title};
  for (const ParagraphStyle* style : shared) {
    flow.push_back(Paragraph{"Lojix <b>1,234 CVE</b> Ç ã — 收银 ■ <font size=5>(5)</font> <font size=7>(7)</font>", *style});
  }
  // The slip's own sizes.
  for (double size : {8.0, 9.0, 10.0, 11.0}) {
    for (const char* font : {"Helvetica", "Helvetica-Bold"}) flow.push_back(Paragraph{"Talão 1,234 CVE", {font, size, size + 2}});
  }
  render_pdf(page, flow);
}

}  // namespace lojix::documents

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its configuration and font caches for the life of the process and frees
// some of them only in FcFini, which nothing may call while other threads still render. The
// leak checker of the sanitizer builds is told so; a definition elsewhere takes precedence.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

extern "C" int deflateInit_(z_streamp stream, int level, const char* version, int stream_size) {
  if (lojix::documents::storing_streams && level == Z_DEFAULT_COMPRESSION) level = Z_NO_COMPRESSION;
  // zlib's deflateInit_ is deflateInit2_ with these values (deflate.c).
  constexpr int DEFAULT_MEMORY_LEVEL = 8;
  return deflateInit2_(stream, level, Z_DEFLATED, MAX_WBITS, DEFAULT_MEMORY_LEVEL, Z_DEFAULT_STRATEGY, version,
                       stream_size);
}
