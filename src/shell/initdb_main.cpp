// lojix-initdb [business_type]: prepares (creates or migrates) the shop's database and exits.
// With a business type and a database file that did not exist yet it also installs a demo shop.
//
// lojix-initdb --reset-admin [username]: the owner's way back into a shop where no account can
// manage the accounts any more: the account (by default "admin", else the first administrator)
// gets a new password, from LOJIX_ADMIN_PASSWORD or asked twice on the terminal, and is an active
// administrator again.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/password.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

constexpr std::string_view SQL_NAMED_ACCOUNT = "SELECT id, username FROM users WHERE username = ?";
constexpr std::string_view SQL_FIRST_ADMIN = "SELECT id, username FROM users WHERE role = 'admin' ORDER BY id LIMIT 1";
constexpr std::string_view SQL_RESET_ADMIN =
    "UPDATE users SET password_hash = ?, role = 'admin', active = 1 WHERE id = ?";

// A line typed on the terminal without showing it.
std::string ask_hidden(const char* prompt) {
  std::fprintf(stderr, "%s", prompt);
  termios saved{};
  bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fprintf(stderr, "\n");
  if (!read) throw std::runtime_error("no password given");
  return line;
}

std::string new_password() {
  const char* from_env = std::getenv("LOJIX_ADMIN_PASSWORD");
  if (from_env && *from_env) return from_env;
  if (!isatty(STDIN_FILENO)) throw std::runtime_error("set LOJIX_ADMIN_PASSWORD or run on a terminal");
  std::string first = ask_hidden("新密码 / Nova senha / New password: ");
  std::string second = ask_hidden("再输入一次 / Repita / Again: ");
  if (first.empty()) throw std::runtime_error("the password is empty");
  if (first != second) throw std::runtime_error("the two passwords differ");
  return first;
}

int reset_admin(const std::optional<std::string>& username) {
  lojix::store::init_db();
  std::string password = new_password();
  // The hash is slow by design: made before the write lock is taken.
  std::string hash = lojix::hash_password(password);
  lojix::store::Db db = lojix::store::get_db();
  lojix::store::Tx tx(db);
  auto account = db.query_one(SQL_NAMED_ACCOUNT, {username.value_or("admin")});
  if (!account && !username) account = db.query_one(SQL_FIRST_ADMIN);
  if (!account) throw std::runtime_error("no such account: " + username.value_or("admin"));
  db.execute(SQL_RESET_ADMIN, {hash, account->integer("id")});
  tx.commit();
  std::printf("管理员 %s 的密码已重置，账号已启用\n", account->text("username").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--reset-admin" && argc <= 3) {
    try {
      return reset_admin(argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "lojix-initdb: %s\n", error.what());
      return 1;
    }
  }
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [business_type]\n", argv[0]);
    return 2;
  }
  std::optional<std::string> business_type;
  if (argc == 2) {
    std::string argument = argv[1];
    // An option is never a business type: asking for help must not create a database.
    if (!argument.empty() && argument[0] == '-') {
      std::fprintf(argument == "-h" || argument == "--help" ? stdout : stderr,
                   "usage: %s [business_type]\n  business_type: retail, hardware or restaurant (demo installation "
                   "on a new database)\n       %s --reset-admin [username]\n  a new administrator password "
                   "(LOJIX_ADMIN_PASSWORD or asked), the account active again\n",
                   argv[0], argv[0]);
      return argument == "-h" || argument == "--help" ? 0 : 2;
    }
    business_type = argument;
  }
  try {
    bool fresh = lojix::store::init_db(business_type);
    std::printf("数据库就绪: %s (fresh=%s, business_type=%s)\n", lojix::store::database_path().c_str(),
                fresh ? "True" : "False", business_type ? business_type->c_str() : "未安装");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lojix-initdb: %s\n", error.what());
    return 1;
  }
}
