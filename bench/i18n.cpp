// translate_html of a ~200 KB Portuguese page (a product list: names, labels, buttons, badges,
// a script block) against a plain copy of the same bytes, medians over many runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "i18n/i18n.h"

namespace {

constexpr const char* PORTUGUESE_NAMES[] = {"Arroz Tio João 5kg", "Óleo Fula 1L",     "Leite Mimosa 1L",
                                            "Açúcar Branco 1kg",  "Cimento Secil 50kg", "Tinta CIN Branca 15L",
                                            "Sumo Compal Pêra",   "Cerveja Strela 33cl", "Parafuso 6x40 (caixa)"};
// These stay Chinese in the translated page and make up the findings that main prints at the end.
constexpr const char* CHINESE_NAMES[] = {"可口可乐 330ml", "大米 5公斤", "电线 2.5mm 红色", "水管接头 20mm", "方便面 五连包"};

// Builds the same page on every call: a fixed head with menu and filters, generated table rows up
// to the wanted size, and a fixed tail with a script that also contains Chinese text.
std::string product_page() {
  std::string page = R"(<!DOCTYPE html>
<html lang="pt"><head><meta charset="utf-8"><title>商品管理</title>
<link rel="stylesheet" href="/static/css/app.css"><style>.low:after { content: "库存低"; }</style></head>
<body><nav class="top"><a href="/">报表</a><a href="/pos">POS 收银</a><a href="/products">商品管理</a>
<a href="/stock">库存管理</a><a href="/purchases">采购入库</a><a href="/users">用户管理</a><a href="/settings">系统设置</a></nav>
<main><h1>商品管理</h1><form class="filters"><input name="q" placeholder="搜索" title="搜索">
<select name="cat"><option value="">分类</option><option>百货 / 服装 / 超市</option></select>
<button type="submit">搜索</button><span class="hint">共 </span><b>1280</b><span> 条</span></form>
<table class="list"><thead><tr><th>编号</th><th>名称</th><th>条码</th><th>分类</th><th>进价</th><th>售价</th>
<th>批发价</th><th>库存</th><th>状态</th><th></th></tr></thead><tbody>
)";
  // Rows are added until the page reaches 202,752 bytes, which leaves 2 KB for the tail. The size
  // is tested before each row, so the last one may run slightly past the mark.
  for (int i = 0; page.size() < 200 * 1024 - 2048; ++i) {
    // Every third row gets a Chinese name: rows 2, 5, 8, 11 and 14 take entries 2, 0, 3, 1 and 4,
    // so all five appear.
    const char* name = i % 3 == 2 ? CHINESE_NAMES[i % 5] : PORTUGUESE_NAMES[i % 9];
    std::string id = std::to_string(1000 + i);
    // The different moduli keep neighbouring rows from being alike. Row 0 has id 1000, barcode
    // 56001000, prices 80 and 120 CVE and the low-stock badge; row 1 has 81 and 121 CVE and no
    // badge.
    page += "<tr data-id=\"" + id + "\" data-barcode=\"5600" + id + "\"><td>" + id + "</td><td class=\"name\">" + name +
            "</td><td>5600" + id + "</td><td>" + (i % 2 ? "百货" : "建材 / 五金") + "</td><td class=\"num\">" +
            std::to_string(80 + i % 400) + " CVE</td><td class=\"num\">" + std::to_string(120 + i % 500) +
            " CVE</td><td class=\"num\">—</td><td class=\"num" + (i % 7 == 0 ? " low\" title=\"库存低\">3 件" : "\">48 件") +
            "</td><td>" + (i % 11 ? "启用" : "否") +
            "</td><td><button class=\"btn\" title=\"保存\">保存</button> <button class=\"btn danger\">🗑️ 删除</button></td></tr>\n";
  }
  page += R"(</tbody></table></main>
<script>const I18N = {"保存": "Guardar"}; function ask(no) { return confirm("标记 " + no + " 已上传 e-Fatura？"); }</script>
</body></html>
)";
  return page;
}

struct Timing {
  double median_ms, fastest_ms;
};

// Needs at least one run, since an empty vector has no middle or front. For an even count the
// upper middle value is taken: with 500 runs, index 250 of the sorted times.
template <typename Work>
Timing measure(int runs, Work work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    // The work's local string is destroyed before the clock is read, so freeing the result is part
    // of the figure.
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

}  // namespace

int main() {
  const std::string page = product_page();
  // The first call loads the dictionary; it is not part of the figure.
  const std::string translated = lojix::i18n::translate_html(page, "pt");
  // Identical output means nothing was translated, and the timings would say nothing about
  // translation, so the run fails.
  if (translated == page) {
    std::fprintf(stderr, "the page was not translated: no dictionary?\n");
    return 1;
  }
  const int RUNS = 500;
  Timing translate = measure(RUNS, [&] {
    std::string out = lojix::i18n::translate_html(page, "pt");
    benchmark::DoNotOptimize(out.data());
  });
  // The floor for comparison: one allocation and a copy of the untranslated bytes. DoNotOptimize
  // keeps the compiler from removing the unused string.
  Timing copy = measure(RUNS, [&] {
    std::string out(page);
    benchmark::DoNotOptimize(out.data());
  });
  std::printf("page: %zu bytes (pt: %zu bytes), %d runs each\n", page.size(), translated.size(), RUNS);
  std::printf("translate_html pt   median %.3f ms (fastest %.3f; goal <= 3 ms)\n", translate.median_ms,
              translate.fastest_ms);
  std::printf("plain copy          median %.3f ms (fastest %.3f)\n", copy.median_ms, copy.fastest_ms);
  // Both medians come from the same number of runs over the same input page, so the ratio depends
  // less on the machine than the milliseconds do.
  std::printf("ratio of medians translate/copy %.0f\n", translate.median_ms / copy.median_ms);
  std::printf("chinese left outside script/style: %zu findings (product names)\n",
              lojix::i18n::untranslated_chinese(translated).size());
  return 0;
}
