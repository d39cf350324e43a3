// User accounts: creation, role, name, PIN, language, active flag and custom permission sets.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/users.h"
#include "common/password.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "store/db.h"
#include "web/auth.h"
#include "web/http.h"
#include "web/render.h"
#include "web/routes.h"
#include "web/settings.h"

namespace lojix::web {
namespace {

// Shows the account page and applies its three form actions: create, update and perms. users_post
// turns the ticked boxes into one permission text, then picks a handler by action; the handlers
// pass the change to the accounts functions and redirect, show the page with the error, or return
// the outcome directly. The page joins the stored rows with the role and permission tables.
// permission_text writes the format that custom_keys reads back, so the two must stay in step.
std::string_view perm_description(std::string_view key) {
  const PermissionEntry* entry = find_permission(key);
  // An unknown key gives an empty view, which editor_groups reports as has_desc false.
  return entry ? entry->description : std::string_view();
}


// The account's `permissions` text: a JSON array of the ticked keys, in form order and written
// as ["pos", "sales_view"], when the custom set is chosen; empty (the role's defaults) otherwise.
std::string permission_text(Request& request) {
  // Without custom_perms the ticks are ignored. With it and nothing ticked the result is "[]", a
  // custom set that holds nothing, which differs from "", the role's defaults.
  if (request.form("custom_perms").empty()) return "";
  std::string out = "[";
  bool first = true;
  for (const std::string& key : request.form_list("perms")) {
    if (!first) out += ", ";
    // dump adds the quotes and escapes. The replace handler puts U+FFFD in place of invalid UTF-8,
    // where the default handler would throw.
    out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    first = false;
  }
  return out + "]";
}

// The custom keys of a stored text, or nullopt when the account follows its role.
std::optional<std::vector<std::string>> custom_keys(std::string_view text) {
  // Callers must keep nullopt apart from an empty vector: "" gives nullopt, "[]" gives a custom
  // set without keys. Text that is not a JSON array also counts as following the role.
  if (text.empty()) return std::nullopt;
  // The false turns a syntax error into a discarded value instead of an exception, so one
  // malformed row cannot stop the whole page.
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> keys;
  // Items that are not strings are skipped: ["pos", 3] yields just "pos".
  for (const auto& item : parsed)
    if (item.is_string()) keys.push_back(item.get<std::string>());
  return keys;
}

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  for (const auto& k : keys)
    if (k == key) return true;
  return false;
}

// Lists each group once, in order of first appearance in PERMISSIONS: entries in groups A, B, A
// give A, B. Reordering that table can therefore reorder the page.
std::vector<std::string_view> group_order() {
  std::vector<std::string_view> order;
  for (const auto& entry : PERMISSIONS) {
    bool seen = false;
    for (auto group : order) seen = seen || group == entry.group;
    if (!seen) order.push_back(entry.group);
  }
  return order;
}

// The permission editor of one account (or of the new-account form): the groups in order, each
// key ticked when it is in the set the account holds, and marked when it is a role default.
json editor_groups(const std::vector<std::string>& ticked, const std::vector<std::string>& defaults) {
  json groups = json::array();
  for (auto group : group_order()) {
    json items = json::array();
    for (const auto& entry : PERMISSIONS) {
      // The whole table is scanned again for each group, so entries of one group need not stand
      // next to each other.
      if (entry.group != group) continue;
      // checked and is_default are independent: a custom set can leave out a role default or hold
      // a key beyond the defaults.
      items.push_back({{"key", std::string(entry.key)},
                       {"label", std::string(entry.label)},
                       {"desc", std::string(perm_description(entry.key))},
                       {"has_desc", !perm_description(entry.key).empty()},
                       {"checked", contains(ticked, entry.key)},
                       {"is_default", contains(defaults, entry.key)}});
    }
    groups.push_back({{"group", std::string(group)}, {"items", items}});
  }
  return groups;
}

// Offers the entries of ROLES and marks the one equal to current. known is gathered over the whole
// loop, since only then is it certain that a role needs the extra option.
json role_options(std::string_view current) {
  json options = json::array();
  bool known = false;
  for (const auto& role : ROLES) {
    known = known || role.key == current;
    options.push_back({{"key", std::string(role.key)}, {"label", std::string(role.label)}, {"selected", role.key == current}});
  }
  // A role stored as sent by an older form stays selectable rather than silently changing.
  if (!known && !current.empty())
    options.push_back({{"key", std::string(current)}, {"label", std::string(current)}, {"selected", true}});
  return options;
}

// The empty code comes first and is selected when the account has no language of its own. A code
// that is not in LANGS leaves no option selected.
json lang_options(std::string_view current) {
  json options = json::array();
  options.push_back({{"code", ""}, {"label_html", "跟随店铺语言"}, {"selected", current.empty()}});
  for (const auto& language : i18n::LANGS)
    options.push_back(
        {{"code", language.code}, {"label_html", language_label_html(language.label)}, {"selected", current == language.code}});
  return options;
}

// The view of each account for the template: role and language choices, flags, the editor.
json account_views(const json& rows, bool with_editor) {
  json accounts = json::array();
  for (const auto& row : rows) {
    std::string role = row.value("role", "");
    // The column may be null, and value() with a string default throws on null instead of using
    // the default, so the type is tested first. lang below is handled the same way.
    std::string perms_text = row.contains("permissions") && row["permissions"].is_string()
                                 ? row["permissions"].get<std::string>()
                                 : "";
    auto custom = custom_keys(perms_text);
    std::vector<std::string> defaults = role_default_perms(role);
    std::string lang = row.contains("lang") && row["lang"].is_string() ? row["lang"].get<std::string>() : "";
    // The json defaults make value() return a column as stored, null included, without a
    // conversion that could throw. A role without a label shows its key. A missing active column
    // counts as active, but a null one does not.
    json view = {
        {"id", row.value("id", json(0))},
        {"username", row.value("username", json(""))},
        {"full_name", row.value("full_name", json(""))},
        {"pin", row.value("pin", json(""))},
        {"created_at", row.value("created_at", json(""))},
        {"role", role},
        {"role_label", std::string(role_label(role)).empty() ? role : std::string(role_label(role))},
        {"is_admin", role == "admin"},
        {"active", row.value("active", json(1)).is_number() && row.value("active", json(1)).get<int64_t>() != 0},
        {"lang", lang},
        {"role_options", role_options(role)},
        {"lang_options", lang_options(lang)},
        {"custom", custom.has_value()},
        {"held_count", std::to_string(resolve_perms(role, perms_text).size())},
    };
    // A custom set replaces the role's defaults in the ticks rather than adding to them. The
    // defaults are still passed so that they can be marked.
    if (with_editor) view["perm_editor"] = editor_groups(custom ? *custom : defaults, defaults);
    accounts.push_back(std::move(view));
  }
  return accounts;
}

// The permission tables of the page, as the page's scripts read them.
json permission_tables() {
  json groups = json::object(), labels = json::object(), group_of = json::object();
  for (const auto& entry : PERMISSIONS) {
    std::string group(entry.group), key(entry.key), label(entry.label);
    // The first key of a group creates its array; later keys are appended, keeping the table's
    // order within the group.
    if (!groups.contains(group)) groups[group] = json::array();
    groups[group].push_back(json::array({key, label}));
    labels[key] = label;
    group_of[key] = group;
  }
  // The group order travels as its own array, so the scripts need not rely on the order of an
  // object's keys.
  json order = json::array();
  for (auto group : group_order()) order.push_back(std::string(group));
  json defaults = json::object();
  for (const auto& role : ROLE_DEFAULTS) defaults[std::string(role.role)] = role_default_perms(role.role);
  json desc = json::object();
  // Keys without a description are left out of perm_desc, so a reader must expect a missing entry.
  for (const auto& entry : PERMISSIONS)
    if (!entry.description.empty()) desc[std::string(entry.key)] = std::string(entry.description);
  return {{"perm_groups", groups}, {"perm_groups_order", order}, {"perm_labels", labels},
          {"perm_group_of", group_of}, {"role_defaults", defaults}, {"perm_desc", desc}};
}

// With an error the page is reduced: the accounts and the message remain, but the permission
// tables, the new-account form and the editors are left out. The template tells the two apart by
// full_page.
Reply users_page(Request& request, const std::string& error = "") {
  json rows = accounts::user_rows(request.db());
  bool full = error.empty();
  json values = {{"page_title", "用户管理"},
                 {"rows", rows},
                 {"accounts", account_views(rows, full)},
                 {"has_accounts", !rows.empty()},
                 {"full_page", full}};
  if (full) {
    json tables = permission_tables();
    // The tables go to the template twice: as separate values and, through script_json, as one
    // text for the scripts.
    for (auto it = tables.begin(); it != tables.end(); ++it) values[it.key()] = it.value();
    values["tables_json"] = script_json(tables);
    // The new-account form starts on "cashier", the same role create_user assumes when the field
    // is missing. Keep the two alike, together with the editor's defaults below.
    values["new_role_options"] = role_options("cashier");
    values["new_lang_options"] = lang_options("");
    values["new_perm_editor"] = editor_groups(role_default_perms("cashier"), role_default_perms("cashier"));
  } else {
    values["error"] = error;
  }
  return page(request, "users.html", std::move(values));
}

Reply create_user(Request& request, const std::string& permissions) {
  std::string username = trim(request.form("username"));
  // Taken exactly as typed, unlike the trimmed fields, because trimming would change the password
  // being hashed.
  std::string password = request.form("password");
  if (username.empty() || password.empty()) return users_page(request, "用户名和密码必填");
  // has_form separates a missing field, which becomes "cashier", from one that was sent, whose
  // text is passed on as it is.
  std::string role = request.has_form("role") ? request.form("role") : "cashier";
  // The hash is slow by design; it is made before the write lock is taken.
  std::string hash = hash_password(password);
  // The braces fill the account's fields by position, so their order here must follow the
  // struct's. permissions is "" when the account follows its role.
  Outcome created = accounts::create_user(request.db(), {username, hash, trim(request.form("full_name")), role,
                                                          trim(request.form("pin")), trim(request.form("lang")), permissions});
  if (!created.ok()) return users_page(request, created.body["error"].get<std::string>());
  return redirect("/users");
}

// The sign-in rules: the account holds the `users` permission.
bool manages_accounts(std::string_view role, std::string_view permissions) {
  // Role and stored text are resolved together. The function is handed to accounts::update_user
  // and accounts::set_permissions as a callback, which keeps the permission rules on this side.
  auto keys = resolve_perms(role, permissions);
  return std::find(keys.begin(), keys.end(), "users") != keys.end();
}

Reply update_user(Request& request, const std::string& permissions) {
  int64_t user_id = request.form_int("user_id", 0);
  std::string role = request.has_form("role") ? request.form("role") : "cashier";
  // An unticked checkbox is not sent, so a missing field means inactive; a form that omits active
  // on purpose would have the same effect.
  int active = request.form("active").empty() ? 0 : 1;
  std::string full_name = trim(request.form("full_name"));
  std::string pin = trim(request.form("pin"));
  // The language starts as nullopt and is set only if the form carried the field. An empty value
  // that was sent thus differs from a field that was left out.
  accounts::UserChange change{user_id, role, full_name, pin, permissions, active != 0, std::nullopt};
  if (request.has_form("lang")) change.lang = trim(request.form("lang"));
  Outcome changed = accounts::update_user(request.db(), change, manages_accounts);
  if (!changed.ok()) {
    Reply answer = users_page(request, changed.body["error"].get<std::string>());
    // users_page does not set the status of a refusal, so it is copied from the outcome here.
    answer.status = changed.status;
    return answer;
  }
  return redirect("/users");
}

// Unlike create and update, this returns the outcome itself through reply, on success and on
// refusal, with no page or redirect. A missing user_id is passed on as 0.
Reply set_permissions(Request& request, const std::string& permissions) {
  int64_t user_id = request.form_int("user_id", 0);
  return reply(accounts::set_permissions(request.db(), user_id, permissions, manages_accounts));
}

Reply users_post(Request& request) {
  std::string permissions = permission_text(request);
  std::string action = request.form("action");
  if (action == "create") return create_user(request, permissions);
  if (action == "update") return update_user(request, permissions);
  if (action == "perms") return set_permissions(request, permissions);
  // An unknown or missing action changes nothing and shows the ordinary page.
  return users_page(request);
}

}  // namespace

void register_users_routes(Router& router) {
  // The lambda is needed because users_page takes a second parameter, and default arguments do not
  // apply when a function is passed as a handler.
  router.add("GET", "/users", [](Request& request) { return users_page(request); });
  router.add("POST", "/users", users_post);
}

}  // namespace lojix::web
