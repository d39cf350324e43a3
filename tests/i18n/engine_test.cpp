// Loading and merging the dictionary files, failures, parallel use, the shipped data, and
// the finder of Chinese left on a translated page.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "i18n/dictionary.h"
#include "i18n/i18n.h"
#include "support/temp_home.h"

namespace lojix::i18n {
namespace {

// Creates the parent folders first, so a test can write into a language folder that does not exist
// yet. Opening the stream truncates, so a second write to the same path replaces the content,
// which the reload test relies on. The stream is a temporary and closes at the end of the
// statement, so the file is complete before anything reads it.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A resource folder of its own for one test; the shipped one comes back afterwards.
class OwnResources {
 public:
  OwnResources() {
    // Changing the folder is not enough, because built dictionaries are kept. The reload has to
    // follow it, or lookups would go on answering from the earlier folder.
    set_resource_folder(home_.path() / "resources");
    reload_dictionaries();
  }
  // The body runs before home_ is destroyed, so the setting has already left the temporary folder
  // when that member goes. It also runs when a failed ASSERT returns early from a test, which
  // keeps one test's files from reaching the next.
  ~OwnResources() {
    set_resource_folder({});
    reload_dictionaries();
  }
  // Builds the path without creating anything, so a language that a test writes no file for has no
  // folder at all.
  std::filesystem::path i18n(std::string_view lang) const { return home_.path() / "resources" / "i18n" / lang; }

 private:
  lojix::testing::TempHome home_;
};

TEST(Loading, CoreFirstThenOtherFilesInNameOrderAndTheFirstEntryWins) {
  OwnResources resources;
  // The files are written in neither name order nor load order, so the expected result cannot come
  // from the order of creation.
  write_file(resources.i18n("pt") / "zeta.json", R"({"保存": "from zeta", "甲乙": "Z"})");
  write_file(resources.i18n("pt") / "alpha.json", R"({"保存": "from alpha", "丙丁": "A", "甲乙": "from alpha"})");
  write_file(resources.i18n("pt") / "core.json", R"({"设置": "Definições", "保存": "Guardar"})");
  write_file(resources.i18n("pt") / "notes.txt", R"({"设置": "ignored"})");
  std::vector<std::string> keys;
  // Joining key and translation lets one comparison check both the merged order and which file
  // won.
  for (const Entry& entry : dictionary_for("pt")->entries()) keys.push_back(entry.key + "=" + entry.translation);
  // Traced: core gives 设置 and 保存, alpha then adds 丙丁 and 甲乙 while its 保存 loses to core, and zeta
  // adds nothing because both of its keys are taken.
  EXPECT_EQ(keys, (std::vector<std::string>{"设置=Definições", "保存=Guardar", "丙丁=A", "甲乙=from alpha"}));
  // Ties between keys of equal length follow this merged order.
  EXPECT_EQ(translate_text("设置保存丙丁", "pt"), "DefiniçõesGuardarA");
  EXPECT_EQ(translate("甲乙", "pt"), "from alpha");
  // The other language has no files: its pages stay as rendered.
  EXPECT_EQ(translate_html("<p>保存</p>", "en"), "<p>保存</p>");
  EXPECT_EQ(translate_html("<p>保存</p>", "pt"), "<p>Guardar</p>");
}

TEST(Loading, BrokenFileIsSkippedAndTheRestStillTranslates) {
  OwnResources resources;
  // The JSON breaks off after the second key, so the whole file is lost, including the complete 保存
  // pair before the break. That is why 保存 stays Chinese in the expected page.
  write_file(resources.i18n("pt") / "core.json", R"({"保存": "Guardar", "设置": )");
  // A value that is not a string costs just its own entry: 数量 is dropped, while 收银 before it and
  // 单价 after it still load.
  write_file(resources.i18n("pt") / "pos.json", R"({"收银": "Caixa", "数量": 3, "单价": "Preço"})");
  write_file(resources.i18n("pt") / "stock.json", R"(["not", "an", "object"])");
  EXPECT_EQ(translate_html("<p>保存 收银 数量 单价</p>", "pt"), "<p>保存 Caixa 数量 Preço</p>");
}

TEST(Loading, EmptyOrMissingTableLeavesPagesAsRendered) {
  OwnResources resources;
  write_file(resources.i18n("en") / "core.json", "{}");
  // The closing tag with a capital and a space would come back as a plain lowercase one from a
  // translating pass. Equality therefore shows that the page was returned as it came, not
  // rewritten with nothing replaced.
  const std::string page = "<p title='保存'>保存</P ><!-- x -->";
  EXPECT_EQ(translate_html(page, "en"), page);  // empty table
  EXPECT_EQ(translate_html(page, "pt"), page);  // no folder at all
  EXPECT_EQ(translate("保存", "pt"), "保存");
  EXPECT_EQ(i18n_dict("pt"), nlohmann::json::object());
}

TEST(Loading, ReloadReadsChangedFilesAndOldDictionaryReferencesStayValid) {
  OwnResources resources;
  write_file(resources.i18n("pt") / "core.json", R"({"保存": "Guardar"})");
  // Held as a reference on purpose: the last check reads through it after the reload, so a reload
  // must neither free nor overwrite the JSON object handed out earlier.
  const nlohmann::json& before = i18n_dict("pt");
  EXPECT_EQ(translate("保存", "pt"), "Guardar");
  write_file(resources.i18n("pt") / "core.json", R"({"保存": "Gravar"})");
  EXPECT_EQ(translate("保存", "pt"), "Guardar");  // built once per process
  reload_dictionaries();
  EXPECT_EQ(translate("保存", "pt"), "Gravar");
  EXPECT_EQ(before.at("保存"), "Guardar");
}

// Stands in for a dictionary, so the failure tests depend on no files. It throws when the text
// contains 坏 and otherwise appends T whatever the text was, which makes a translated piece easy to
// spot.
class ThrowingTranslator : public TextTranslator {
 public:
  void translate_text(std::string_view text, std::string& out) const override {
    if (text.find("坏") != std::string_view::npos) throw std::runtime_error("translation failed");
    out.append("T");
  }
};

TEST(Failure, AFailingTranslationSendsTheWholePageUntranslated) {
  // The failing text sits in the middle, after an attribute and a paragraph that translate without
  // trouble. Output that kept the finished pieces would show a T and fail the comparison.
  const std::string page = "<p title=\"保存\">保存</p><p>坏</p><p>设置</p>";
  const ThrowingTranslator translator;
  EXPECT_THROW(translate_page(page, translator), std::runtime_error);
  EXPECT_EQ(translate_page_or_original(page, translator), page);
  // In an attribute value too.
  const std::string in_attribute = "<p>保存</p><input placeholder='坏'>";
  EXPECT_EQ(translate_page_or_original(in_attribute, translator), in_attribute);
  // The counterpart without a failure: the same wrapper does translate here, so the equalities
  // above come from the exception and not from a wrapper that returns its input regardless.
  EXPECT_EQ(translate_page_or_original("<p>保存</p>", translator), "<p>T</p>");
}

TEST(Concurrency, ThreadsTranslatingAtOnceFromTheFirstUse) {
  std::string page;
  for (int i = 0; i < 200; ++i)
    page += "<tr><td title=\"编号\">商品 " + std::to_string(i) + "</td><td>库存低</td><td>是</td><td>共 3 条</td></tr>\n";
  // Nothing is translated between this reload and the start of the threads, so the first lookups
  // after it come from the threads themselves, at the same time.
  reload_dictionaries();
  const int THREADS = 8;
  // Sized before the threads start, so no element moves while they write. Thread t writes slots t
  // * 2 and t * 2 + 1, for example 6 and 7 for thread 3, so no two threads share a string and no
  // lock is needed.
  std::vector<std::string> results(THREADS * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        results[t * 2] = translate_html(page, "pt");
        results[t * 2 + 1] = translate_html(page, "en");
      }
    });
  // Joining must come before the results are read, and a std::thread destroyed while still
  // joinable would end the process.
  for (auto& thread : threads) thread.join();
  const std::string pt = translate_html(page, "pt");
  const std::string en = translate_html(page, "en");
  // Without these two guards the comparisons below would also pass if no page had been translated,
  // or if both languages gave the same text.
  ASSERT_NE(pt, page);
  ASSERT_NE(pt, en);
  EXPECT_NE(pt.find("<td title=\"Nº\">"), std::string::npos);
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(results[t * 2], pt);
    EXPECT_EQ(results[t * 2 + 1], en);
  }
}

// The dictionaries as they ship, area files included.
TEST(ShippedData, EveryFileReadsAndBothLanguagesHoldTheSameKeys) {
  std::map<std::string, std::set<std::string>> keys;
  for (const char* lang : {"pt", "en"}) {
    auto folder = resource_folder() / "i18n" / lang;
    ASSERT_TRUE(std::filesystem::is_regular_file(folder / "core.json")) << folder;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      if (item.path().extension() != ".json") continue;
      std::ifstream stream(item.path(), std::ios::binary);
      nlohmann::ordered_json table;
      // Parsed directly here because the loader skips a broken file, a table that is not an object
      // and a value that is not a string. Through the loader such a mistake would just look like
      // missing entries.
      ASSERT_NO_THROW(table = nlohmann::ordered_json::parse(stream)) << item.path();
      ASSERT_TRUE(table.is_object()) << item.path();
      for (const auto& [key, value] : table.items()) {
        ASSERT_TRUE(value.is_string()) << item.path() << ": " << key;
        const std::string translation = value.get<std::string>();
        EXPECT_FALSE(contains_chinese(translation)) << item.path() << ": " << key;
        // JSON escapes are already decoded at this point, so a backslash found here is a literal
        // character that would show on the page, such as a line break escaped twice.
        EXPECT_EQ(translation.find('\\'), std::string::npos) << item.path() << ": " << key;
        EXPECT_FALSE(key.empty()) << item.path();
      }
    }
    // The keys come from the merged dictionary, not from single files, so a key may sit in the
    // core file of one language and in an area file of the other.
    for (const Entry& entry : dictionary_for(lang)->entries()) keys[lang].insert(entry.key);
  }
  std::vector<std::string> only_pt, only_en;
  // std::set_difference needs sorted ranges, which std::set provides. It runs in both directions
  // because one pass reports just the keys missing from the second range.
  std::set_difference(keys["pt"].begin(), keys["pt"].end(), keys["en"].begin(), keys["en"].end(), std::back_inserter(only_pt));
  std::set_difference(keys["en"].begin(), keys["en"].end(), keys["pt"].begin(), keys["pt"].end(), std::back_inserter(only_en));
  EXPECT_TRUE(only_pt.empty()) << "only in pt: " << nlohmann::json(only_pt).dump();
  EXPECT_TRUE(only_en.empty()) << "only in en: " << nlohmann::json(only_en).dump();
}

TEST(ShippedData, CoreHoldsTheServerTextsInFull) {
  // Loads the core file alone, so area files cannot change the count. Adding or removing a core
  // entry means updating the number below, which has to be read before core is moved from.
  auto core = load_dictionary_files({resource_folder() / "i18n" / "pt" / "core.json"});
  EXPECT_EQ(core.size(), 143u);
  const Dictionary dictionary(std::move(core));
  struct Sample {
    const char* key;
    const char* pt;
  };
  for (const Sample& sample : {Sample{"管理员", "Administrador"}, Sample{"开发票+收据合一", "Fatura+Recibo combinados"},
                               Sample{"NIF 格式正确；未在本地客户库找到（接入 e-Fatura 后可自动读取税务局登记名）",
                                      "NIF válido; não encontrado localmente (com e-Fatura lê o registo fiscal)"},
                               Sample{"无法连接服务器: ", "Não foi possível ligar: "}, Sample{" 条", ""},
                               Sample{"编号", "Nº"}, Sample{"台", "caixa"}}) {
    // A null pointer means the key is absent, while an empty translation is a real entry: the key
    // for 条 with a leading space must give a pointer to an empty string.
    const std::string* translation = dictionary.find(sample.key);
    ASSERT_NE(translation, nullptr) << sample.key;
    EXPECT_EQ(*translation, sample.pt);
  }
}

TEST(UntranslatedChinese, FindsWhatAReaderWouldSee) {
  const std::string page = R"(<!DOCTYPE html><html><head><title>商品</title>
<style>.x:after { content: "中文"; }</style><script>var m = "提示";</script></head>
<body><!-- 注释 --><p class="注" data-x="数据">Stock Baixo（INPS）？</p>
<input placeholder="搜索商品" value="内部值"><input type="submit" value="提交"><input type=text value="名字">
<img alt="图片" title="Ok"><span aria-label="关闭">x</span><option label="选项">a</option>
<p>preço &#20445; &#x41;</p><td>  很长的一段文字   在这里 </td></body></html>)";
  // Findings come in page order, with runs of whitespace collapsed. The reference 20445 is 保 and
  // is reported as written, while x41 is the letter A and is not. The value of the submit button
  // counts, that of the text input does not.
  EXPECT_EQ(untranslated_chinese(page),
            (std::vector<std::string>{"<title> 商品", "<input placeholder=\"搜索商品\">", "<input value=\"提交\">",
                                      "<img alt=\"图片\">", "<span aria-label=\"关闭\">", "<option label=\"选项\">",
                                      "<p> &#20445;", "<td> 很长的一段文字 在这里"}));
  EXPECT_TRUE(untranslated_chinese(translate_html("<p title=\"保存\">保存</p>", "pt")).empty());
  EXPECT_TRUE(untranslated_chinese("<p>（，。？）🧾 Talão</p>").empty());
  // Chinese on purpose: the language switcher; the exemption ends at the next tag.
  EXPECT_EQ(untranslated_chinese("<a href=\"/lang/zh\" lang=\"zh\" title=\"中文\">中文</a> 中文<a lang=en>中文</a>"),
            (std::vector<std::string>{"<a> 中文", "<a> 中文"}));
}

}  // namespace
}  // namespace lojix::i18n
