// The database initialiser as the technician runs it: its printed line and its exit status.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/password.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"

namespace lojix::store {
namespace {

// Runs the separate lojix-initdb program through a shell and keeps its exit status and printed
// text. Each test gives it a temporary home, then checks the output and, where a database results,
// opens the file directly to see what was stored. The tests skip themselves when the program has
// not been built.
struct InitdbRun {
  // The exit code, or -1 when the pipe could not be opened or the command did not exit normally.
  int status;
  std::string output;
};

std::filesystem::path initdb_program() {
  // The program is looked up beside the running test binary, so the working directory does not
  // matter.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lojix-initdb";
}

// `env` is put before the command as shell assignments ("NAME='value'").
InitdbRun run_initdb_with(const testing::TempHome& home, const std::string& env, const std::string& arguments) {
  // An inherited LOJIX_ADMIN_PASSWORD is removed first, so only a value given in `env` reaches the
  // program. `arguments` goes in unquoted and may hold several words or a redirection. Error
  // output is merged in, so messages on either stream can be checked.
  std::string command = "env -u LOJIX_ADMIN_PASSWORD " + env + " LOJIX_HOME='" + home.path().string() + "' '" +
                        initdb_program().string() + "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose waits for the command and returns a wait status, which has to be decoded before it is
  // an exit code.
  int status = pipe ? pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

InitdbRun run_initdb(const testing::TempHome& home, const std::string& arguments) {
  return run_initdb_with(home, "", arguments);
}

TEST(Initdb, PrintsWhatItDid) {
  if (!std::filesystem::exists(initdb_program())) GTEST_SKIP() << "lojix-initdb is not built";
  testing::TempHome home;
  std::string file = (home.data() / "demo.db").string();
  InitdbRun first = run_initdb(home, "hardware");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.output, "数据库就绪: " + file + " (fresh=True, business_type=hardware)\n");
  InitdbRun second = run_initdb(home, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "数据库就绪: " + file + " (fresh=False, business_type=未安装)\n");
  Db db = Db::open(file);
  // Counted after both runs, so a second run that added the products again would show here.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM products").as_int(), 11);
  EXPECT_TRUE(is_installed(db));
}

// The owner's way back: a new administrator password, the account active and an administrator again.
TEST(Initdb, ResetAdminSetsThePasswordAndReactivates) {
  if (!std::filesystem::exists(initdb_program())) GTEST_SKIP() << "lojix-initdb is not built";
  testing::TempHome home;
  ASSERT_EQ(run_initdb(home, "retail").status, 0);
  std::string file = (home.data() / "demo.db").string();
  {
    // The inner block closes this connection before the program opens the same file.
    Db db = Db::open(file);
    db.execute("UPDATE users SET active = 0, role = 'cashier' WHERE username = 'admin'");
  }
  // Input from /dev/null keeps the program from waiting for a password typed at the terminal that
  // runs the tests.
  InitdbRun run = run_initdb(home, "--reset-admin < /dev/null");
  EXPECT_NE(run.status, 0) << "no password from the environment and no terminal";
  // The inner quotes keep the password with its spaces one shell word.
  run = run_initdb_with(home, "LOJIX_ADMIN_PASSWORD='nova senha 1'", "--reset-admin");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "管理员 admin 的密码已重置，账号已启用\n");
  Db db = Db::open(file);
  auto row = db.query_one("SELECT * FROM users WHERE username = 'admin'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->integer("active"), 1);
  EXPECT_EQ(row->text("role"), "admin");
  EXPECT_TRUE(verify_password(row->text("password_hash"), "nova senha 1"));
  EXPECT_NE(run_initdb_with(home, "LOJIX_ADMIN_PASSWORD=x", "--reset-admin ninguem").status, 0);
}

TEST(Initdb, FailsWithTheReason) {
  if (!std::filesystem::exists(initdb_program())) GTEST_SKIP() << "lojix-initdb is not built";
  testing::TempHome home;
  // The program has not run yet, so the data folder must be made here or the file could not be
  // written.
  std::filesystem::create_directories(home.data());
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // program starts.
  std::ofstream(home.data() / "demo.db") << "PK\x03\x04 a zip file restored by mistake";
  InitdbRun run = run_initdb(home, "retail");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("is not a SQLite database"), std::string::npos) << run.output;
  // The ready line must not appear beside the error, as a technician could take it for success.
  EXPECT_EQ(run.output.find("数据库就绪"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace lojix::store
