// The documented translations, one by one, against the shipped core dictionaries.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "core_dictionary.h"

namespace lojix::i18n {
namespace {

using lojix::testing::core_dictionary;

struct TextCase {
  const char* lang;
  const char* text;
  const char* expected;
};

constexpr TextCase TEXT_CASES[] = {
    // The one-character key is judged after the longer key was replaced; no space is added.
    {"pt", "库存低", "StockBaixo"},
    {"en", "库存低", "StockLow"},
    // Each of 是 and 否 has a Chinese neighbour.
    {"pt", "是否", "是否"},
    {"en", "是否", "是否"},
    {"pt", "a是b", "aSimb"},
    {"pt", "是", "Sim"},
    {"en", "是", "Yes"},
    // Full-width punctuation and emoji do not block a one-character key.
    {"pt", "（是）", "（Sim）"},
    {"en", "✅是", "✅Yes"},
    // The six-character key wins and the five-character one no longer matches.
    {"pt", "🧾 红字退回单", "🧾 Nota de Crédito单"},
    {"en", "🧾 红字退回单", "🧾 Credit Note单"},
    {"pt", "🧾 退回单", "🧾 Anular单"},
    {"en", "🧾 退回单", "🧾 Void单"},
    {"pt", "红字退回单", "Nota de Crédito"},
    // Archive labels without an entry of their own go through their parts.
    {"pt", "🧾 小票", "🧾 Talão"},
    // The fragment " 条" disappears.
    {"pt", "共 12 条", "Total 12"},
    {"en", "共 12 条", "Total 12"},
    {"pt", "8 行", "8"},
    // A prompt assembled around a document number.
    {"pt", "标记 TL-20260101-0001 已上传 e-Fatura？", "Marcar TL-20260101-0001 como enviado ao e-Fatura?"},
    {"en", "标记 TL-20260101-0001 已上传 e-Fatura？", "Mark TL-20260101-0001 as uploaded to e-Fatura?"},
    {"pt", "🗑️ 删除", "🗑️ Apagar"},
    {"en", "🗑️ 删除", "🗑️ Delete"},
    {"pt", "（INPS 8%）", "(INPS 8%）"},
    {"pt", "挂起当前购物车？\n可先给后面客户结账，稍后恢复继续。",
     "Suspender o carrinho atual?\nAtenda o próximo cliente e retome depois."},
    {"en", "挂起当前购物车？\\n可先给后面客户结账，稍后恢复继续。", "Hold current cart?"},
    {"pt", "搜索", "Pesquisar"},
    {"en", "保存", "Save"},
    {"pt", "设置", "Definições"},
    {"pt", "进入收银台开单收款", "Aceder ao POS e registar vendas"},
    {"en", "开发票/收据", "Issue Invoice-Receipt"},
    {"pt", "POS 收银台", "POS Caixacaixa"},
    {"pt", "Texto sem chinês", "Texto sem chinês"},
};

TEST(Examples, TranslateTextTable) {
  for (const TextCase& c : TEXT_CASES)
    EXPECT_EQ(core_dictionary(c.lang).translate_text(c.text), c.expected) << c.lang << ": " << c.text;
}

struct PageCase {
  const char* html;
  const char* pt;
};

constexpr PageCase PAGE_CASES[] = {
    {"<button title=\"保存\">保存</button>", "<button title=\"Guardar\">Guardar</button>"},
    {"<button title = \"保存\">x</button>", "<button title=\"Guardar\">x</button>"},
    {"<button title='保存'>x</button>", "<button title='Guardar'>x</button>"},
    {"<button title=\"Save\">x</button>", "<button title=\"Save\">x</button>"},
    {"<button title = \"Save\">x</button>", "<button title = \"Save\">x</button>"},
    {"<input value=\"保存\">", "<input value=\"保存\">"},
    {"<input alt=\"保存\" aria-label=\"保存\">", "<input alt=\"保存\" aria-label=\"保存\">"},
    {"<span data-title=\"保存\"></span>", "<span data-title=\"Guardar\"></span>"},
    {"<input placeholder=\"搜索\">", "<input placeholder=\"Pesquisar\">"},
    {"<input placeholder=搜索>", "<input placeholder=搜索>"},
    {"<a title=\"保存\n设置\">x</a>", "<a title=\"保存\n设置\">x</a>"},
    {"<br title=\"保存\"/>", "<br title=\"Guardar\"/>"},
    {"<p>保存</DIV >", "<p>Guardar</div>"},
    {"<!DOCTYPE html><!-- 保存 --><p>&amp;&#x41;&#65;</p>", "<!DOCTYPE html><!-- 保存 --><p>&amp;&#x41;&#65;</p>"},
    {"<p>保存&nbsp;设置</p>", "<p>Guardar&nbsp;Definições</p>"},
    {"<script>alert('保存 <b>')</script><style>p:after{content:'保存'}</style><p>保存</p>",
     "<script>alert('保存 <b>')</script><style>p:after{content:'保存'}</style><p>Guardar</p>"},
    {"<script title=\"保存\">var a = '保存';</SCRIPT><p>保存</p>",
     "<script title=\"Guardar\">var a = '保存';</script><p>Guardar</p>"},
    {"<p>共 <b>12</b> 条</p>", "<p>Total <b>12</b></p>"},
};

TEST(Examples, TranslatePageTable) {
  for (const PageCase& c : PAGE_CASES) EXPECT_EQ(translate_page(c.html, core_dictionary("pt")), c.pt) << c.html;
}

TEST(Examples, KeyLengthsAndOrder) {
  const Dictionary& pt = core_dictionary("pt");
  EXPECT_EQ(code_point_length("🗑️ 删除"), 5u);
  // The five-code-point emoji key sorts before every key of length 4.
  const auto& sorted = pt.sorted_keys();
  size_t emoji_at = sorted.size(), first_four = sorted.size();
  for (size_t i = 0; i < sorted.size(); ++i) {
    const std::string& key = pt.entries()[sorted[i]].key;
    if (key == "🗑️ 删除") emoji_at = i;
    if (code_point_length(key) == 4 && first_four == sorted.size()) first_four = i;
  }
  ASSERT_LT(emoji_at, sorted.size());
  EXPECT_LT(emoji_at, first_four);
  // The six one-character keys in table order; nothing else is shorter than two.
  std::vector<std::string> singles;
  for (uint32_t i : pt.one_character_keys()) singles.push_back(pt.entries()[i].key);
  EXPECT_EQ(singles, (std::vector<std::string>{"件", "否", "是", "低", "卡", "台"}));
  EXPECT_EQ(pt.safe_keys().size() + 6, pt.entries().size());
}

TEST(Examples, ExactLookupAndOtherLanguages) {
  EXPECT_EQ(translate("购物车为空", "pt"), "Carrinho vazio");
  EXPECT_EQ(translate("购物车为空", "en"), "Cart is empty");
  EXPECT_EQ(translate("购物车为空!", "pt"), "购物车为空!");
  EXPECT_EQ(translate("购物车为空购物车为空", "pt"), "购物车为空购物车为空");  // no substring matching
  EXPECT_EQ(translate("购物车为空", "zh"), "购物车为空");
  EXPECT_EQ(translate_text("保存", "zh"), "保存");

  const std::string page = "<!doctype html>\n<P TITLE = '保存'>保存</P >&nbsp;<script>x</script>";
  EXPECT_EQ(translate_html(page, "zh"), page);
  EXPECT_EQ(translate_html(page, "fr"), page);
  EXPECT_EQ(translate_html(page, ""), page);
  EXPECT_EQ(i18n_dict("zh"), nlohmann::json::object());
  EXPECT_EQ(i18n_dict("fr"), nlohmann::json::object());
  EXPECT_EQ(i18n_dict("pt").at("购物车为空"), "Carrinho vazio");
  EXPECT_EQ(i18n_dict("en").at("（INPS "), "(INPS ");
}

}  // namespace
}  // namespace lojix::i18n
