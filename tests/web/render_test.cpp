// View data conversion, fromjson, and templates that change on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/paths.h"
#include "support/temp_home.h"
#include "web/render.h"

namespace lojix::testing {
namespace {

using nlohmann::json;

// Gives each test its own resource folder inside a temporary home and points the renderer at it. A
// test writes templates there, renders them by name and compares the resulting text.
class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = home_.path() / "resources";
    std::filesystem::create_directories(folder_ / "templates");
    set_resource_folder(folder_);
  }
  // The resource folder is set for the whole process, so it goes back to the source resources;
  // otherwise later tests would look for templates in this fixture's folder.
  void TearDown() override { set_resource_folder(LOJIX_SOURCE_RESOURCES); }
  void write(const std::string& name, const std::string& text, int age_seconds = 0) {
    auto file = folder_ / "templates" / name;
    // The temporary stream closes at the end of this statement. The text is therefore on disk
    // before the file time is set, and no later flush can change that time.
    std::ofstream(file, std::ios::binary) << text;
    // File times can be coarse: move each version clearly apart.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  std::string render(const std::string& name, const json& values) {
    auto view = web::to_mustache(values);
    return web::render_template(name, view, nullptr);
  }

  TempHome home_;
  std::filesystem::path folder_;
};

TEST_F(Render, ValuesAreFormattedBeforeTheTemplateSeesThem) {
  write("t.html", "{{i}}|{{r}}|{{whole}}|{{#n}}N{{/n}}{{^n}}no-null{{/n}}|{{#yes}}Y{{/yes}}{{#no}}X{{/no}}|"
                  "{{#zero}}zero-is-text{{/zero}}|{{#list}}[{{.}}]{{/list}}{{^empty}}no-items{{/empty}}|{{s}}|{{{s}}}");
  // Zero opens its section because numbers become text first, while null and false keep theirs
  // closed. 15.0 keeps its decimal, and an empty array counts as absent, so {{^empty}} prints.
  auto html = render("t.html", {{"i", 42},
                                {"r", 12.5},
                                {"whole", 15.0},
                                {"n", nullptr},
                                {"yes", true},
                                {"no", false},
                                {"zero", 0},
                                {"list", {1, 2.25}},
                                {"empty", json::array()},
                                {"s", "<b>&"}});
  EXPECT_EQ(html, "42|12.5|15.0|no-null|Y|zero-is-text|[1][2.25]no-items|&lt;b&gt;&amp;|<b>&");
}

TEST_F(Render, FromJsonReadsTextMembersEndingInJson) {
  // The part of the section name after "fromjson_" is the member to parse, and the parsed object
  // becomes the context for size and color.
  write("t.html", "{{#rows}}{{#fromjson_options_json}}{{size}}/{{color}}{{/fromjson_options_json}};{{/rows}}");
  auto html = render("t.html", {{"rows",
                                 {{{"options_json", R"({"size":"L","color":"Preto"})"}},
                                  {{"options_json", "not json"}},
                                  {{"options_json", ""}},
                                  {{"options_json", nullptr}}}}});
  // Unreadable, empty and null text still enter the section with an empty object, so each of those
  // rows prints "/;" and not just ";".
  EXPECT_EQ(html, "L/Preto;/;/;/;");
  EXPECT_EQ(web::fromjson(""), json::object());
  EXPECT_EQ(web::fromjson("{oops"), json::object());
  EXPECT_EQ(web::fromjson(nullptr), json::object());
  EXPECT_EQ(web::fromjson("[1,2]"), json({1, 2}));
}

TEST_F(Render, PartialsAreInlinedAndChangesOnDiskAreSeen) {
  write("_top.html", "<top {{who}}>", 10);
  write("page.html", "{{> _top}}body", 10);
  EXPECT_EQ(render("page.html", {{"who", "a"}}), "<top a>body");
  // Only the partial changes here, ten seconds newer than before; checking the time of page.html
  // alone would miss it.
  write("_top.html", "<new top>", 0);
  EXPECT_EQ(render("page.html", {{"who", "a"}}), "<new top>body");
  write("page.html", "{{> _top}}second", 0);
  EXPECT_EQ(render("page.html", json::object()), "<new top>second");
  EXPECT_THROW(render("missing.html", json::object()), std::runtime_error);
  write("broken.html", "{{#open}}never closed");
  EXPECT_THROW(render("broken.html", json::object()), std::runtime_error);
  write("bad_partial.html", "{{> nothing_here}}");
  EXPECT_THROW(render("bad_partial.html", json::object()), std::runtime_error);
}

TEST_F(Render, LanguageValuesAndScriptSafeJson) {
  // The escapes keep "</script>" from ending a surrounding script element, yet a JSON parser reads
  // back the same value.
  EXPECT_EQ(web::script_json({{"a", "</script><b>&"}}), R"({"a":"\u003c/script\u003e\u003cb\u003e\u0026"})");
  write("t.html", "{{#i18n_dict}}dict{{/i18n_dict}}:{{{i18n_json}}}");
  auto view = web::to_mustache(json::object());
  // The view is empty, so both i18n values come from the language argument.
  EXPECT_EQ(web::render_template("t.html", view, &web::language_values("zh")), "dict:{}");
}

}  // namespace
}  // namespace lojix::testing
