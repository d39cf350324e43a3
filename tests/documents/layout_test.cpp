// The layout layer on its own: markup, page flow, tables across pages, threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <zlib.h>

#include "documents/layout.h"
#include "documents/markup.h"
#include "documents/pdf_probe.h"

namespace lojix::documents {
namespace {

using testing::PdfProbe;

// The first two margins are horizontal and the last two vertical: landscape A4 is 210 mm high and
// keeps 210 - 12 - 14 = 184 mm for the flow.
PageSetup page_of(PageSize size) { return PageSetup{size, {mm(10), mm(10), mm(12), mm(14)}, "Teste"}; }

// Pango refuses a whole text when its markup is malformed, so whatever is not a known tag or a
// valid entity has to come out escaped. Font sizes change from points to Pango's 1/1024 of a
// point, so size 5 becomes 5 * 1024 = 5120. A newline in the source is only a space; the br tag
// makes the line break.
TEST(Markup, TurnsDocumentMarkupIntoPangoMarkup) {
  struct Case {
    const char* markup;
    const char* pango;
  };
  const Case cases[] = {
      {"<b>Data:</b> hoje", "<b>Data:</b> hoje"},
      {"a<br/>b<br>c", "a\nb\nc"},
      {"&nbsp;&nbsp;• x", "\xC2\xA0\xC2\xA0• x"},
      {"<font color='#bbbbbb'>x</font>", "<span foreground=\"#bbbbbb\">x</span>"},
      {"<font size=5>x</font>", "<span size=\"5120\">x</span>"},
      {"<font name=\"Helvetica-Bold\">x</font>", "<span font_family=\"Helvetica\" weight=\"bold\" style=\"normal\">x</span>"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"a &lt; b &amp; c &#233;", "a &lt; b &amp; c &#233;"},
      {"&bogus; &#0;", "&amp;bogus; &amp;#0;"},
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"line\nnext", "line next"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_pango_markup(c.markup).text, c.pango) << c.markup;
  EXPECT_TRUE(to_pango_markup("plain text").plain);
  // escape takes its input as raw data: even a known tag comes out as text, and both kinds of
  // quotes are replaced too.
  EXPECT_EQ(escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
}

// Each paragraph is wrong in a different way (an open tag, a stray closing tag, an unknown colour,
// bare ampersands), and none may make the render fail or lose its words.
TEST(Paragraphs, MalformedMarkupStillPrintsItsText) {
  std::vector<Flowable> flow;
  flow.push_back(Paragraph{"<b>sem fim", styles::cell});             // unclosed tag
  flow.push_back(Paragraph{"</b>fecho sem abertura", styles::cell});  // closing without opening
  flow.push_back(Paragraph{"<font color='nocolour'>cor</font>", styles::cell});
  flow.push_back(Paragraph{"R&D <i>itálico</i> & <u>sublinhado</u>", styles::cell});
  std::string text = PdfProbe(render_pdf(page_of(A4), flow)).text();
  EXPECT_IN_ORDER(text, "sem fim", "fecho sem abertura", "cor", "R&D itálico & sublinhado");
}

// 184 mm are about 521.6 pt, which hold 43 lines of 12 pt. The 120 lines therefore fall as 43, 43
// and 34.
TEST(PageFlow, ParagraphsBreakOntoPagesOfTheSameSize) {
  std::vector<Flowable> flow;
  for (int i = 1; i <= 120; ++i) flow.push_back(Paragraph{"Linha " + std::to_string(i), styles::body});
  PdfProbe pdf(render_pdf(page_of(A4_LANDSCAPE), flow));
  testing::PdfInfo info = pdf.info();
  EXPECT_EQ(info.title, "Teste");
  // 184 mm of frame at 12 pt leading is 43 lines a page.
  EXPECT_EQ(info.pages, 3);
  for (const std::string& size : pdf.page_sizes()) EXPECT_EQ(size, "842x595");
  // The newline belongs to the search text: without it "Linha 1" would also match "Linha 10".
  EXPECT_IN_ORDER(pdf.text(1), "Linha 1\n", "Linha 43\n");
  EXPECT_EQ(pdf.text(1).find("Linha 44\n"), std::string::npos);
  EXPECT_IN_ORDER(pdf.text(2), "Linha 44\n", "Linha 86\n");
  EXPECT_IN_ORDER(pdf.text(3), "Linha 87\n", "Linha 120\n");
}

// The whole text is one paragraph taller than an A5 page, so it can only print if it is divided.
// Words from its start, middle and end show that no part is lost at the break.
TEST(PageFlow, ALongParagraphSplitsBetweenItsLines) {
  std::string words;
  for (int i = 1; i <= 400; ++i) words += "palavra" + std::to_string(i) + " ";
  std::vector<Flowable> flow{Paragraph{words, styles::body}};
  PdfProbe pdf(render_pdf(page_of(A5), flow));
  EXPECT_GE(pdf.info().pages, 2);
  EXPECT_IN_ORDER(pdf.text(), "palavra1 ", "palavra200 ", "palavra400");
}

TEST(Paragraphs, BreakALongWordWithoutAddingAHyphen) {
  const std::string word = "contabilidade@sociedadecomercialboaesperancalimitada.cv";
  Table table;
  table.column_widths = {mm(30)};
  table.rows.push_back({Cell::paragraph(escape(word), styles::cell)});
  // The doubled word has a frame of 60 - 20 = 40 mm, the single one a column of 30 mm, so breaking
  // is tested both in the plain flow and inside a cell.
  std::vector<Flowable> flow{Paragraph{escape(word + word), styles::body}, std::move(table)};
  PdfProbe pdf(render_pdf(PageSetup{PageSize{mm(60), mm(100)}, {mm(10), mm(10), mm(10), mm(10)}, "t"}, flow));
  for (const std::string& text : {word + word, word}) {
    std::vector<testing::WordBox> pieces = pdf.pieces(text);
    ASSERT_GE(pieces.size(), 3u) << "not broken over lines, or characters lost:\n" << pdf.text();
    // Each piece measures as its letters set alone: no hyphen was drawn after it.
    for (const testing::WordBox& piece : pieces) {
      // The style must be the one the text was printed in: cell for the single word in the table,
      // body for the doubled one. The tolerance of 0.3 pt is far less than the width of a hyphen.
      EXPECT_NEAR(piece.x_max - piece.x_min, testing::set_width(piece.word, text == word ? styles::cell : styles::body), 0.3)
          << piece.word;
    }
  }
}

// Both outcomes of KeepTogether in one flow: a group that moves to the next page as a whole, and
// one that has to be divided.
TEST(PageFlow, KeepTogetherStartsAGroupOnTheNextPageWhenItDoesNotFit) {
  // The frame holds 10 lines of 12 pt; 9 are taken, so the group of two begins on page 2.
  PageSetup page{PageSize{mm(80), 120 + mm(20)}, {mm(5), mm(5), mm(10), mm(10)}, "t"};
  std::vector<Flowable> flow;
  for (int i = 1; i <= 9; ++i) flow.push_back(Paragraph{"Linha " + std::to_string(i), styles::body});
  flow.push_back(KeepTogether{{Paragraph{"Nome do produto", styles::body}, Paragraph{"150 CVE", styles::body}}});
  flow.push_back(Paragraph{"Depois", styles::body});
  // A group taller than a page cannot be kept together: it flows as its parts would.
  std::vector<Flowable> tall;
  for (int i = 1; i <= 14; ++i) tall.push_back(Paragraph{"Grupo " + std::to_string(i), styles::body});
  flow.push_back(KeepTogether{std::move(tall)});
  PdfProbe pdf(render_pdf(page, flow));
  EXPECT_EQ(pdf.info().pages, 3);
  EXPECT_EQ(pdf.text(1).find("Nome do produto"), std::string::npos) << pdf.text(1);
  EXPECT_IN_ORDER(pdf.text(1), "Linha 1\n", "Linha 9\n");
  EXPECT_IN_ORDER(pdf.text(2), "Nome do produto\n", "150 CVE\n", "Depois\n", "Grupo 1\n", "Grupo 7\n");
  EXPECT_EQ(pdf.text(2).find("Grupo 8\n"), std::string::npos);
  EXPECT_IN_ORDER(pdf.text(3), "Grupo 8\n", "Grupo 14");
}

// The text must stay between the paddings of its column, whichever way it is made to fit. The
// neighbours "antes" and "depois" mark the line and show that nothing runs into their columns.
TEST(Tables, AnUnwrappedTextWiderThanItsCellIsFittedOrWrappedInsideIt) {
  struct Case {
    std::string text;
    double column;          // mm
    bool fits_on_one_line;  // set smaller on one line, else wrapped
  };
  const Case cases[] = {
      {"1.23457e+06", 14, true},
      {"1,234,567,890 CVE", 24, true},
      {"Uma frase longa que nunca cabe numa linha só", 14, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Table table;
    table.column_widths = {mm(20), mm(c.column), mm(20)};
    table.defaults.padding_left = 4;
    table.defaults.padding_right = 4;
    // The range names column 1 from row 0 to the last row, which -1 stands for. Right alignment
    // would let a text that is too wide stick out to the left.
    table.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right}});
    table.rows.push_back({Cell::text("antes", styles::cell), Cell::text(c.text, styles::cell), Cell::text("depois", styles::cell)});
    PageSetup page{A4, {mm(20), mm(20), mm(20), mm(20)}, "t"};
    PdfProbe pdf(render_pdf(page, {std::move(table)}));
    // The table is centred in the frame, so half of the unused width lies before it; the last
    // mm(20) skips the first column. With a column of 14 mm the table is 54 mm wide.
    double column_left = mm(20) + (A4.width - mm(40) - mm(40 + c.column)) / 2 + mm(20);
    double column_right = column_left + mm(c.column);
    testing::WordBox before = pdf.word("antes");
    testing::WordBox after = pdf.word("depois");
    std::vector<testing::WordBox> middle;
    for (const testing::WordBox& word : pdf.words()) {
      if (word.word != "antes" && word.word != "depois") middle.push_back(word);
    }
    // Puts the words in reading order: bottoms within 1 pt count as one line, which is then read
    // from left to right. The joined text can be compared only after this.
    std::sort(middle.begin(), middle.end(), [](const testing::WordBox& a, const testing::WordBox& b) {
      return a.y_max < b.y_max - 1 || (std::abs(a.y_max - b.y_max) <= 1 && a.x_min < b.x_min);
    });
    std::string printed;
    for (const testing::WordBox& word : middle) {
      EXPECT_GE(word.x_min, column_left + 4 - 0.5) << word.word;
      EXPECT_LE(word.x_max, column_right - 4 + 0.5) << word.word;
      if (c.fits_on_one_line) {
        // Smaller type may sit slightly differently in its box, so the bottoms need only agree
        // within 1.5 pt. A second line would be farther away than that.
        EXPECT_NEAR(word.y_max, before.y_max, 1.5) << word.word;
      }
      printed += (printed.empty() ? "" : " ") + word.word;
    }
    // Equality with the full text shows that fitting neither cut nor dropped a word.
    EXPECT_EQ(printed, c.text);
    EXPECT_LE(before.x_max, column_left + 0.5);
    EXPECT_GE(after.x_min, column_right - 0.5);
  }
}

// A result kept for one cell must not be reused for a cell of another width or font, and this
// comparison would show it.
TEST(Tables, ARepeatedTextIsSetInEachCellAsItWouldBeAlone) {
  // The same text in columns of three widths (it fits, is set smaller, or wraps), in two fonts
  // and as a wrapped paragraph: every copy prints with the words, sizes and widths of a table
  // that holds that one cell alone.
  const std::string text = "1,234,567 CVE";
  const std::vector<double> widths = {mm(60), mm(24), mm(12)};
  auto cell_at = [&](size_t row) {
    if (row == 0) return Cell::text(text, styles::cell);
    if (row == 1) return Cell::text(text, styles::cellB);
    return Cell::paragraph(text, styles::hdr);
  };
  // Describes each word by its text, width and height. Positions are left out, because a cell
  // stands in another row when its table has no other rows, and sorting removes the order of
  // printing.
  auto boxes = [](const std::string& bytes) {
    std::vector<std::string> out;
    for (const testing::WordBox& word : PdfProbe(bytes).words()) {
      char box[64];
      std::snprintf(box, sizeof box, " %.1f x %.1f", word.x_max - word.x_min, word.y_max - word.y_min);
      out.push_back(word.word + box);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  PageSetup page{A4, {mm(20), mm(20), mm(20), mm(20)}, "t"};
  Table together;
  together.column_widths = widths;
  std::vector<std::string> alone;
  for (size_t row = 0; row < 3; ++row) {
    std::vector<Cell> cells;
    for (size_t column = 0; column < widths.size(); ++column) {
      cells.push_back(cell_at(row));
      Table single;
      single.column_widths = widths;
      // The other columns stay in place but empty, so the cell has the same width to fit into as
      // it has in the full table.
      std::vector<Cell> only(widths.size(), Cell::empty());
      only[column] = cell_at(row);
      single.rows.push_back(std::move(only));
      for (std::string& box : boxes(render_pdf(page, {std::move(single)}))) alone.push_back(std::move(box));
    }
    together.rows.push_back(std::move(cells));
  }
  std::sort(alone.begin(), alone.end());
  std::vector<std::string> repeated = boxes(render_pdf(page, {std::move(together)}));
  EXPECT_EQ(repeated, alone);
  // The three widths did set the text three ways: whole, smaller on one line, wrapped.
  std::vector<std::string> sizes;
  for (const std::string& box : alone) {
    if (box.rfind("CVE ", 0) == 0) sizes.push_back(box);
  }
  // unique only removes equal neighbours; alone is sorted, so equal boxes already stand side by
  // side here.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  EXPECT_GE(sizes.size(), 4u) << ::testing::PrintToString(alone);
}

// 150 rows need several pages, and the heading has to be printed again at the top of each one
// without taking the place of a body row.
TEST(Tables, RepeatHeaderRowsOnEveryPage) {
  Table table;
  table.column_widths = {mm(20), FLEX, mm(30)};
  table.repeat_rows = 1;
  table.rows.push_back({Cell::text("Nº"), Cell::text("Nome"), Cell::text("Valor")});
  for (int i = 1; i <= 150; ++i) {
    table.rows.push_back({Cell::text(std::to_string(i)), Cell::text("Linha " + std::to_string(i)), Cell::text("x")});
  }
  table.rules.push_back(Rule::grid(0.4, Color::hex("#999999")));
  std::vector<Flowable> flow{Paragraph{"Título", styles::title}, std::move(table), Paragraph{"Fim", styles::body}};
  PdfProbe pdf(render_pdf(page_of(A4_LANDSCAPE), flow));
  int pages = pdf.info().pages;
  ASSERT_GE(pages, 4);
  for (int page = 1; page <= pages; ++page) {
    SCOPED_TRACE(page);
    // A heading followed by at least one row on every page also rules out a page that holds the
    // heading alone.
    EXPECT_IN_ORDER(pdf.text(page), "Nº Nome Valor", "Linha");
  }
  std::string text = pdf.text();
  // The space after the number comes from the next cell on the line and keeps "Linha 1 " from
  // matching "Linha 10".
  EXPECT_IN_ORDER(text, "Título", "Linha 1 ", "Linha 75 ", "Linha 150 ", "Fim");
  // Each body row appears exactly once.
  EXPECT_EQ(text.find("Linha 75 "), text.rfind("Linha 75 "));
}

TEST(Tables, PlaceCellContentByAlignmentPaddingAndVerticalAlignment) {
  Table table;
  table.column_widths = {mm(60), mm(60), mm(40)};
  // Without left padding the first text starts exactly at the table's edge, so its x_min can be
  // compared with table_left.
  table.defaults.padding_left = 0;
  // Each style sets only some fields and is laid over the defaults. The right-aligned text
  // therefore ends 10 pt before the end of the second column, at 120 mm from the table's left
  // edge.
  table.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right, .padding_right = 10}});
  table.range_styles.push_back({CellRange{2, 0, 2, -1}, CellStyle{.valign = VAlign::top}});
  // Four lines make this cell the tallest and so set the height of the row; the one-line cells
  // then have spare room in which their vertical alignment shows.
  Cell tall;
  tall.content.push_back(Paragraph{"alta<br/>dois<br/>tres<br/>quatro", styles::body});
  table.rows.push_back({Cell::text("esquerda"), Cell::paragraph("direita", styles::cell), std::move(tall)});
  std::vector<Flowable> flow{std::move(table)};
  PdfProbe pdf(render_pdf(PageSetup{A4, {mm(20), mm(20), mm(20), mm(20)}, "t"}, flow));
  double frame_left = mm(20);
  // The frame is 170 mm wide and the table 160 mm, so the table starts 5 mm inside the frame.
  double table_left = frame_left + (A4.width - mm(40) - mm(160)) / 2;  // a narrower table is centred
  testing::WordBox left = pdf.word("esquerda");
  testing::WordBox right = pdf.word("direita");
  testing::WordBox top = pdf.word("alta");
  testing::WordBox last = pdf.word("quatro");
  EXPECT_NEAR(left.x_min, table_left, 1.0);
  EXPECT_NEAR(right.x_max, table_left + mm(120) - 10, 1.0);
  // Bottom alignment by default: the short cells sit on the row's last line, the top-aligned
  // cell starts at the row's top.
  EXPECT_NEAR(left.y_max, last.y_max, 1.0);
  // y grows downwards: the first line of the tall cell ends above the place where the short text
  // begins.
  EXPECT_LT(top.y_max, left.y_min);
}

// Each document carries its thread's number in the title, the lines and the total, so content that
// strayed from one render into another would be seen.
TEST(Rendering, IsThreadSafe) {
  auto document = [](int n) {
    std::vector<Flowable> flow;
    for (int i = 0; i < 30; ++i) flow.push_back(Paragraph{"<b>Thread</b> " + std::to_string(n) + " linha " + std::to_string(i) + " 好", styles::cell});
    Table table;
    table.column_widths = {FLEX, mm(30)};
    table.rows.push_back({Cell::text("Total"), Cell::text(std::to_string(n * 100) + " CVE")});
    flow.push_back(std::move(table));
    return render_pdf(PageSetup{SLIP_80, {mm(5), mm(5), mm(6), mm(6)}, "T" + std::to_string(n)}, flow);
  };
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. The vector must not grow while they run.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) results[static_cast<size_t>(t)] = document(t);
    });
  }
  // The results may be read only after the join; each slot then holds the last of its thread's ten
  // renders.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    PdfProbe pdf(results[static_cast<size_t>(t)]);
    EXPECT_EQ(pdf.info().title, "T" + std::to_string(t));
    EXPECT_IN_ORDER(pdf.text(), "Thread " + std::to_string(t) + " linha 0 好", "linha 29",
                    std::to_string(t * 100) + " CVE");
  }
}

TEST(Rendering, ALineIsDrawnAsPangoWouldDrawIt) {
  // Texts without markup are shaped without a layout, texts with an empty tag are shaped from
  // Pango's layout, and a text in a colour span is drawn by Pango itself (the shaped lines
  // leave colour attributes to it). All three print the same words in the same boxes: Chinese
  // beside Latin (the layout aligns their baselines), accents, kerning pairs.
  const std::vector<std::string> texts = {"Arroz Tio João 5kg nº 12", "1,234,567 CVE", "收银台 1 — Caixa",
                                          "AVAWAY fi fl Té", "合计", "2025-03-15T10:15", "100 - 7.5% (IVA)",
                                          " To Ty Wa LT 1/4 ", "office fifty"};
  PageSetup page = page_of(A4);
  // Sets every text three times, in two paragraph styles and in a table cell, with the given
  // prefix and suffix around it. The flow is the same for each call, so word i of one result
  // belongs to word i of another.
  auto words_of = [&](const std::string& prefix, const std::string& suffix = "") {
    std::vector<Flowable> flow;
    for (const std::string& text : texts) {
      flow.push_back(Paragraph{prefix + text + suffix, styles::cell});
      flow.push_back(Paragraph{prefix + text + suffix, styles::total});
    }
    Table table;
    table.column_widths = {FLEX, mm(50)};
    for (const std::string& text : texts) table.rows.push_back({Cell::paragraph(prefix + text + suffix, styles::cellB), Cell::empty()});
    flow.push_back(std::move(table));
    return PdfProbe(render_pdf(page, flow)).words();
  };
  // Black is the usual text colour, so the span should change only the way the text is drawn, not
  // how it looks. This result is the reference for the other two.
  std::vector<testing::WordBox> by_pango = words_of("<font color='#000000'>", "</font>");
  ASSERT_GT(by_pango.size(), 20u);
  for (const char* prefix : {"", "<b></b>"}) {
    SCOPED_TRACE(prefix);
    std::vector<testing::WordBox> shaped = words_of(prefix);
    // The loop uses one index for both lists, so a different number of words has to end the test
    // here.
    ASSERT_EQ(shaped.size(), by_pango.size());
    for (size_t i = 0; i < shaped.size(); ++i) {
      EXPECT_EQ(shaped[i].word, by_pango[i].word);
      EXPECT_NEAR(shaped[i].x_min, by_pango[i].x_min, 0.01) << shaped[i].word;
      EXPECT_NEAR(shaped[i].x_max, by_pango[i].x_max, 0.01) << shaped[i].word;
      EXPECT_NEAR(shaped[i].y_min, by_pango[i].y_min, 0.01) << shaped[i].word;
      EXPECT_NEAR(shaped[i].y_max, by_pango[i].y_max, 0.01) << shaped[i].word;
    }
  }
}

// Compares the bytes that zlib gives before a render, after it and for explicit settings; a change
// that outlived the render would make them differ.
TEST(Rendering, OtherUsersOfZlibKeepTheirCompression) {
  // The PDF layer stores the streams Cairo writes when it finishes a document; any other
  // compression, before or after a render, is zlib's own.
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "linha " + std::to_string(i % 37) + " CVE; ";
  // compressBound gives the largest size the result can have; compress then puts the real size
  // into size, and the rest is cut off.
  auto compressed = [&] {
    std::string out(compressBound(input.size()), '\0');
    uLongf size = out.size();
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(input.data()),
                       input.size()),
              Z_OK);
    out.resize(size);
    return out;
  };
  std::string before = compressed();
  render_pdf(page_of(A5), {Paragraph{"Texto 收银", styles::body}});
  std::string after = compressed();
  EXPECT_EQ(before, after);
  // The input repeats every 37 entries and packs well. Stored without compression it would be
  // about as long as before, far above a tenth.
  EXPECT_LT(after.size(), input.size() / 10);
  // The same bytes as zlib's default level asked for explicitly.
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string explicit_level(deflateBound(&stream, input.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(explicit_level.data());
  stream.avail_out = static_cast<uInt>(explicit_level.size());
  // The output buffer has the size from deflateBound, so a single call with Z_FINISH can take the
  // whole input and end the stream.
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  explicit_level.resize(stream.total_out);
  deflateEnd(&stream);
  EXPECT_EQ(after, explicit_level);
}

// No content is still a valid document: it gets one page of the size asked for, not a file without
// pages.
TEST(Rendering, AnEmptyFlowIsOneBlankPage) {
  PdfProbe pdf(render_pdf(page_of(A5), {}));
  EXPECT_EQ(pdf.info().pages, 1);
  EXPECT_NEAR(pdf.info().width, A5.width, 0.01);
}

}  // namespace
}  // namespace lojix::documents
