// lojix-initdb [business_type]: prepares (creates or migrates) the shop's database and exits.
// With a business type and a database file that did not exist yet it also installs a demo shop.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "store/db.h"
#include "store/schema.h"

int main(int argc, char** argv) {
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
                   "on a new database)\n",
                   argv[0]);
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
