#pragma once
// The navigation of the base layout: every page of the system, grouped. An entry is shown only
// when its page is registered and the signed-in user passes its guard, so pages that later
// subsystems add appear on their own.
#include <string_view>

#include "web/http.h"

namespace lojix::web {

struct NavEntry {
  std::string_view href;
  std::string_view label;
  std::string_view group;
  std::string_view icon;  // a symbol drawn before the label
};

inline constexpr NavEntry NAV_ENTRIES[] = {
    {"/", "首页", "概览", "⌂"},
    {"/pos", "收银台", "收银", "▣"},
    {"/customers", "客户", "收银", "☺"},
    {"/sales", "销售记录", "票据", "≡"},
    {"/tax", "税务队列", "票据", "⇪"},
    {"/docs", "文档中心", "票据", "▤"},
    {"/daily", "日结", "票据", "◷"},
    {"/products", "商品", "库存", "◈"},
    {"/stock", "库存", "库存", "▦"},
    {"/purchases", "采购入库", "库存", "⇩"},
    {"/wastage", "报损", "库存", "✕"},
    {"/inventory", "盘点", "库存", "✓"},
    {"/employees", "员工", "人事", "☻"},
    {"/payroll", "工资", "人事", "¤"},
    {"/users", "用户", "管理", "♟"},
    {"/settings", "设置", "管理", "⚙"},
    {"/efatura-stats", "电子发票统计", "管理", "▥"},
};

// The entries the request's user may see, as groups: [{group, items: [{href, label, icon, active}]}].
json navigation(Request& request);

}  // namespace lojix::web
