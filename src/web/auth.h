#pragma once
// Roles, permission keys and the resolution of a user's keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <iterator>
#include <vector>

namespace lojix {
class SigninThrottle;
}
namespace lojix::store {
class Db;
}

namespace lojix::web {

struct RoleEntry {
  std::string_view key;
  std::string_view label;
};
inline constexpr RoleEntry ROLES[] = {
    {"admin", "管理员"},
    {"cashier", "收银员"},
    {"stock", "出入库管理"},
};

struct PermissionEntry {
  std::string_view key;
  std::string_view label;
  std::string_view group;
  std::string_view description;  // shown beside the key on the user page; may be empty
};
// In display order. The administrator holds every key of this table.
inline constexpr PermissionEntry PERMISSIONS[] = {
    {"pos", "POS 收银", "收银", "进入收银台开单收款"},
    {"discount", "折扣/优惠", "收银", "允许打折/优惠"},
    {"doc_talao", "开小票", "票据", "开小票（默认）"},
    {"doc_fatura", "开发票", "票据", "开正式发票"},
    {"doc_recibo", "开收据", "票据", "开收据"},
    {"doc_fatura_recibo", "开发票/收据", "票据", "开发票+收据合一"},
    {"doc_orcamento", "开预算单", "票据", "开报价预算单"},
    {"sale_void", "退回票据", "票据", "退回票据并回补库存"},
    {"sale_convert", "转正式票据", "票据", "小票转为正式票据"},
    {"sales_view", "查看销售记录", "票据", "查看销售记录"},
    {"product_manage", "商品管理", "库存", "商品增删改"},
    {"stock_manage", "库存管理", "库存", "库存调整/盘点"},
    {"purchase_manage", "采购入库", "库存", "采购入库（含价格同步）"},
    {"settings", "系统设置", "管理", "税率/纸张/Logo/公司信息"},
    {"users", "用户管理", "管理", "账号与权限管理"},
    {"customers", "客户管理", "管理", ""},
    {"reports", "报表", "管理", "查看报表"},
};

inline constexpr std::string_view CASHIER_DEFAULTS[] = {
    "pos",        "discount",      "doc_talao", "doc_fatura",   "doc_recibo",
    "doc_fatura_recibo", "doc_orcamento", "sale_void", "sale_convert", "sales_view",
};
inline constexpr std::string_view STOCK_DEFAULTS[] = {"product_manage", "stock_manage", "purchase_manage"};

struct RoleDefaults {
  std::string_view role;
  const std::string_view* keys;
  size_t count;
};
inline constexpr RoleDefaults ROLE_DEFAULTS[] = {
    {"admin", nullptr, 0},  // every key of PERMISSIONS
    {"cashier", CASHIER_DEFAULTS, std::size(CASHIER_DEFAULTS)},
    {"stock", STOCK_DEFAULTS, std::size(STOCK_DEFAULTS)},
};

// The default keys of a role; empty for a role that is not in ROLE_DEFAULTS.
std::vector<std::string> role_default_perms(std::string_view role);
bool is_permission_key(std::string_view key);
const PermissionEntry* find_permission(std::string_view key);
std::string_view role_label(std::string_view role);

// The keys a stored account holds: administrators every key; a non-empty, valid JSON list in
// `permissions` is taken as the keys; anything else falls back to the role's defaults.
std::vector<std::string> resolve_perms(std::string_view role, std::string_view permissions_text);

// The account behind a session's user_id, when it exists and is active and the session (its id in
// the cookie) is neither revoked nor older than 30 days.
struct SignedInUser {
  int64_t id = 0;
  std::string username;
  std::string role;
  std::vector<std::string> perms;
};
std::optional<SignedInUser> load_active_user(store::Db& db, int64_t user_id, std::string_view session_id,
                                             int64_t now);

// Password checks are bounded: argon2id is deliberately slow, and a burst of sign-ins must not
// take every worker thread. verify_login() waits for a slot.
// Checks a sign-in: the active account of that name and a matching password. When no such
// account exists a dummy hash is verified instead, so both failures take about the same time.
std::optional<int64_t> verify_login(store::Db& db, std::string_view username, std::string_view password);
// The application's count of failed sign-ins per user name and per client address.
SigninThrottle& signin_throttle();
// Computes the dummy hash ahead of the first failed sign-in (call once at start, off the hot path).
void warm_password_checks();

}  // namespace lojix::web
