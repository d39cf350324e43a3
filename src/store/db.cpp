#include "store/db.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/paths.h"
#include "common/text.h"

namespace lojix::store {
namespace {

[[noreturn]] void raise(sqlite3* handle, int code, std::string_view context = {}) {
  std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  if (!context.empty()) message = std::string(context) + ": " + message;
  throw DbError(handle ? sqlite3_extended_errcode(handle) : code, message);
}

// concat() arrived in SQLite 3.44; older libraries get ours: nulls count as empty text.
void concat_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    const unsigned char* text = sqlite3_value_text(argv[i]);
    if (text) out.append(reinterpret_cast<const char*>(text), sqlite3_value_bytes(argv[i]));
  }
  sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void bind_all(sqlite3* handle, sqlite3_stmt* statement, const Params& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    const Value& value = params[i];
    int rc = SQLITE_OK;
    switch (value.type()) {
      case Value::Type::null: rc = sqlite3_bind_null(statement, index); break;
      case Value::Type::integer: rc = sqlite3_bind_int64(statement, index, value.as_int()); break;
      case Value::Type::real: rc = sqlite3_bind_double(statement, index, value.as_double()); break;
      case Value::Type::text: {
        // The parameters outlive the statement's run (bindings are cleared when it is reset),
        // so SQLite may read the text where it lies.
        const std::string& text = *value.text_ptr();
        rc = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) raise(handle, rc, "bind");
  }
}

Value column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(statement, column));
    case SQLITE_NULL: return Value();
    default: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      int length = sqlite3_column_bytes(statement, column);
      return Value(std::string(text ? text : "", static_cast<size_t>(length)));
    }
  }
}

// Resets the statement whatever happens, so a cached statement never stays busy.
struct StatementUse {
  sqlite3_stmt* statement;
  ~StatementUse() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

// contains_text(haystack, needle): 1 when the needle occurs in the haystack, comparing ASCII
// letters without regard to case and every other byte exactly (what LIKE '%needle%' does for a
// needle without % and _), several times faster than LIKE. Null haystacks contain nothing.
unsigned char fold_ascii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

void contains_text_function(sqlite3_context* context, int, sqlite3_value** argv) {
  const unsigned char* haystack = sqlite3_value_text(argv[0]);
  const unsigned char* needle = sqlite3_value_text(argv[1]);
  if (!haystack || !needle) {
    sqlite3_result_int(context, 0);
    return;
  }
  int h = sqlite3_value_bytes(argv[0]);
  int n = sqlite3_value_bytes(argv[1]);
  for (int start = 0; start + n <= h; ++start) {
    int i = 0;
    while (i < n && fold_ascii(haystack[start + i]) == fold_ascii(needle[i])) ++i;
    if (i == n) {
      sqlite3_result_int(context, 1);
      return;
    }
  }
  sqlite3_result_int(context, 0);
}

// contains_folded(haystack, needle): 1 when the needle occurs in the haystack with both folded as
// searches compare text (case and Latin accents ignored: "agua" is in "Água Mineral").
void contains_folded_function(sqlite3_context* context, int, sqlite3_value** argv) {
  const unsigned char* haystack = sqlite3_value_text(argv[0]);
  const unsigned char* needle = sqlite3_value_text(argv[1]);
  if (!haystack || !needle) {
    sqlite3_result_int(context, 0);
    return;
  }
  std::string h = fold_for_search({reinterpret_cast<const char*>(haystack), static_cast<size_t>(sqlite3_value_bytes(argv[0]))});
  std::string n = fold_for_search({reinterpret_cast<const char*>(needle), static_cast<size_t>(sqlite3_value_bytes(argv[1]))});
  sqlite3_result_int(context, h.find(n) != std::string::npos ? 1 : 0);
}

}  // namespace


// ---- Value -------------------------------------------------------------------------------

int64_t Value::as_int() const {
  switch (type()) {
    case Type::null: return 0;
    case Type::integer: return std::get<int64_t>(data_);
    case Type::real: return static_cast<int64_t>(std::get<double>(data_));
    case Type::text: return std::strtoll(std::get<std::string>(data_).c_str(), nullptr, 10);
  }
  return 0;
}

double Value::as_double() const {
  switch (type()) {
    case Type::null: return 0;
    case Type::integer: return static_cast<double>(std::get<int64_t>(data_));
    case Type::real: return std::get<double>(data_);
    case Type::text: return std::strtod(std::get<std::string>(data_).c_str(), nullptr);
  }
  return 0;
}

std::string Value::as_text() const {
  switch (type()) {
    case Type::null: return {};
    case Type::integer: return std::to_string(std::get<int64_t>(data_));
    case Type::real: {
      // The shortest text that reads back as the same double (0.1 rather than 0.10000000000000001).
      char buffer[64];
      auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(data_));
      if (error != std::errc()) return std::to_string(std::get<double>(data_));
      return std::string(buffer, end);
    }
    case Type::text: return std::get<std::string>(data_);
  }
  return {};
}

nlohmann::json Value::to_json() const {
  switch (type()) {
    case Type::null: return nullptr;
    case Type::integer: return std::get<int64_t>(data_);
    case Type::real: return std::get<double>(data_);
    case Type::text: return std::get<std::string>(data_);
  }
  return nullptr;
}

// ---- Row ---------------------------------------------------------------------------------

bool Row::has(std::string_view column) const {
  for (const auto& name : *names_)
    if (name == column) return true;
  return false;
}

const Value& Row::operator[](std::string_view column) const {
  for (size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == column) return values_[i];
  throw std::out_of_range("no column '" + std::string(column) + "' in row");
}

nlohmann::json Row::to_json() const {
  nlohmann::json object = nlohmann::json::object();
  for (size_t i = 0; i < names_->size(); ++i) object[(*names_)[i]] = values_[i].to_json();
  return object;
}

namespace {

void append_script_string(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}


}  // namespace

// Rows as a JSON array of objects, written straight from the stored values (the till page embeds
// thousands of rows; going through JSON objects first costs several milliseconds). Same text
// rules as script_json: safe inside a <script> element.
std::string rows_to_script_json(const std::vector<Row>& rows) {
  std::string out;
  out.reserve(rows.size() * 160 + 2);
  out += '[';
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) out += ',';
    out += '{';
    const Row& row = rows[r];
    const auto& columns = row.columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      append_script_string(out, columns[i]);
      out += ':';
      const store::Value& value = row.at(i);
      switch (value.type()) {
        case store::Value::Type::null: out += "null"; break;
        case store::Value::Type::integer: out += std::to_string(value.as_int()); break;
        case store::Value::Type::real: {
          double real = value.as_double();
          if (!std::isfinite(real)) {
            out += "null";
            break;
          }
          char buffer[32];
          auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, real);
          std::string_view digits(buffer, static_cast<size_t>(end - buffer));
          out += digits;
          // Keep reals recognisable as reals, as the JSON writer does ("5.0", not "5").
          if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
          break;
        }
        case store::Value::Type::text: append_script_string(out, value.as_text()); break;
      }
    }
    out += '}';
  }
  out += ']';
  return out;
}

nlohmann::json rows_to_json(const std::vector<Row>& rows) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& row : rows) array.push_back(row.to_json());
  return array;
}

// ---- checkpoints -------------------------------------------------------------------------

namespace {

// The writers' queue of Tx (below).
void write_queue_lock();
void write_queue_unlock();
void write_queue_create();

// How long the server may stay without a commit that needs a checkpoint before the WAL is truncated.
constexpr auto IDLE_TRUNCATE_AFTER = std::chrono::seconds(30);

class Checkpointer {
 public:
  // The queue is made first, so that it outlives the checkpointer at program exit.
  Checkpointer() { write_queue_create(); }
  ~Checkpointer() { stop(); }

  void start() {
    std::lock_guard<std::mutex> guard(control_);
    if (thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    thread_ = std::thread([this] { loop(); });
    active_.store(true, std::memory_order_release);
  }

  void stop() {
    std::lock_guard<std::mutex> guard(control_);
    if (!thread_.joinable()) return;
    // From here commits checkpoint inline again; what was handed over before is still run.
    active_.store(false, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  bool active() const { return active_.load(std::memory_order_acquire); }

  // Called from a committing connection's WAL hook: only notes the file, never waits for the thread.
  void request(const char* file, int frames) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pending_.empty() && pending_ == file) {
        pending_frames_ = std::max(pending_frames_, frames);
        return;
      }
      pending_ = file;
      pending_frames_ = frames;
    }
    wake_.notify_one();
  }

  CheckpointCounts counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string idle_file;  // the file checkpointed last, truncated once the server has been idle
    for (;;) {
      bool woken = wake_.wait_for(lock, IDLE_TRUNCATE_AFTER, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) {
        if (stopping_) return;
        if (!woken && !idle_file.empty()) {
          std::string file = std::move(idle_file);
          idle_file.clear();
          lock.unlock();
          bool ok = run(file, SQLITE_CHECKPOINT_TRUNCATE);
          lock.lock();
          if (ok) ++counts_.truncate;
        }
        continue;
      }
      std::string file = std::move(pending_);
      pending_.clear();
      int frames = pending_frames_;
      lock.unlock();
      // While writers keep appending, a PASSIVE checkpoint seldom reaches the end of the WAL before
      // the next writer begins, and only then does a writer start the WAL over: once it has grown
      // to twice the checkpoint size, the pass is finished in the writers' turn (a short wait for
      // the tills: the bulk of the copying is done by then, off their path).
      bool in_turn = false;
      bool ok = run(file, SQLITE_CHECKPOINT_PASSIVE, frames >= 2 * CHECKPOINT_PAGES ? &in_turn : nullptr);
      // A WAL this long means PASSIVE checkpoints could not finish (a reader stayed on old pages)
      // and the file has grown: TRUNCATE empties it once no reader or writer is using it. It never
      // waits for them (a wait would hold every till's write back); the next commit asks again.
      // A few tries, a moment apart, while no other commit asks: a busy TRUNCATE is not asked again
      // until the next commit, and the last commit of a burst may be the one it met.
      bool truncated = false;
      for (int attempt = 0; ok && frames >= TRUNCATE_PAGES && !truncated && attempt < 10; ++attempt) {
        if (attempt) {
          lock.lock();
          bool asked = wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_ || !pending_.empty(); });
          lock.unlock();
          if (asked) break;
        }
        truncated = run(file, SQLITE_CHECKPOINT_TRUNCATE);
      }
      lock.lock();
      ++(ok ? counts_.passive : counts_.failed);
      if (truncated) ++counts_.truncate;
      if (in_turn) ++counts_.finished_in_turn;
      idle_file = file;
    }
  }

  // One checkpoint on a connection of its own, opened for it: the file may have been replaced since
  // the last one (the tests make a new shop in the same place).
  // Returns false when it failed (printed on the console) or, for TRUNCATE, could not run now.
  // With `in_turn`, the PASSIVE checkpoint is run once more holding the writers' turn (and *in_turn
  // set): it copies what the first pass could not reach, usually little or nothing.
  static bool run(const std::string& file, int mode, bool* in_turn = nullptr) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(handle);
      return true;  // the file is gone: nothing to checkpoint
    }
    // A new connection knows the file is in WAL mode only once it has read the header: before
    // that a checkpoint does nothing at all.
    // (A read may meet a moment's lock on the WAL index: it may wait briefly for that.)
    sqlite3_busy_timeout(handle, 200);
    if (int read = sqlite3_exec(handle, "PRAGMA schema_version", nullptr, nullptr, nullptr); read != SQLITE_OK) {
      bool busy = (read & 0xff) == SQLITE_BUSY;
      if (!busy)
        std::fprintf(stderr, "[db] checkpoint of %s: cannot read the file: %s\n", file.c_str(), sqlite3_errmsg(handle));
      sqlite3_close(handle);
      return busy && mode == SQLITE_CHECKPOINT_PASSIVE;  // busy: asked again at a later commit
    }
    // No busy handler: a checkpoint never waits for the tills' writers.
    sqlite3_busy_timeout(handle, 0);
    int log = 0, done = 0;
    int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, mode, &log, &done);
    // Even a pass that reached the end lets the WAL start over only for a writer that begins after
    // it: a writer queued meanwhile already took its snapshot. In the turn, the next one surely does.
    if (in_turn && rc == SQLITE_OK) {
      write_queue_lock();
      rc = sqlite3_wal_checkpoint_v2(handle, nullptr, mode, &log, &done);
      write_queue_unlock();
      *in_turn = true;
    }
    bool failed = rc != SQLITE_OK && rc != SQLITE_BUSY;  // busy: a writer or reader is in the way; next time
    if (failed) std::fprintf(stderr, "[db] checkpoint of %s failed: %s\n", file.c_str(), sqlite3_errmsg(handle));
    sqlite3_close(handle);
    return mode == SQLITE_CHECKPOINT_PASSIVE ? !failed : rc == SQLITE_OK;
  }

  std::mutex control_;  // start and stop
  std::thread thread_;
  std::atomic<bool> active_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string pending_;
  int pending_frames_ = 0;
  CheckpointCounts counts_;
};

Checkpointer& checkpointer() {
  static Checkpointer instance;
  return instance;
}

// Every connection's WAL hook (it takes the place of SQLite's automatic checkpoint, which is the
// same hook with a PASSIVE checkpoint at CHECKPOINT_PAGES).
int wal_hook(void*, sqlite3* handle, const char* name, int frames) {
  if (frames < CHECKPOINT_PAGES) return SQLITE_OK;
  Checkpointer& background = checkpointer();
  if (background.active()) {
    if (const char* file = sqlite3_db_filename(handle, name); file && *file) {
      background.request(file, frames);
      return SQLITE_OK;
    }
  }
  sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void start_background_checkpoints() { checkpointer().start(); }
void stop_background_checkpoints() { checkpointer().stop(); }
bool background_checkpoints_running() { return checkpointer().active(); }
CheckpointCounts background_checkpoint_counts() { return checkpointer().counts(); }

// ---- Db ----------------------------------------------------------------------------------

Db Db::open(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    throw DbError(rc, "cannot open database " + file.string() + ": " + message);
  }
  Db db(handle, file);
  sqlite3_extended_result_codes(handle, 1);
  // The busy wait when opening and executing: 30 seconds.
  sqlite3_busy_timeout(handle, 30000);
  sqlite3_wal_hook(handle, wal_hook, nullptr);
  sqlite3_create_function_v2(handle, "concat", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, concat_function,
                             nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(handle, "contains_text", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             contains_text_function, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(handle, "contains_folded", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             contains_folded_function, nullptr, nullptr, nullptr);
  // Foreign keys: a failure goes to the caller.
  db.exec_script("PRAGMA foreign_keys = ON");
  // Each later setting is skipped, with all that follow it, when one fails.
  try {
    db.exec_script("PRAGMA journal_mode = WAL");
    db.exec_script("PRAGMA busy_timeout = 30000");
    try {
      db.exec_script("PRAGMA synchronous = NORMAL");
    } catch (const DbError&) {
    }
  } catch (const DbError&) {
  }
  return db;
}

Db::Db(Db&& other) noexcept
    : handle_(other.handle_), file_(std::move(other.file_)), statements_(std::move(other.statements_)) {
  other.handle_ = nullptr;
  other.statements_.clear();
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    file_ = std::move(other.file_);
    statements_ = std::move(other.statements_);
    other.handle_ = nullptr;
    other.statements_.clear();
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  for (auto& [sql, prepared] : statements_) sqlite3_finalize(prepared.statement);
  statements_.clear();
  if (handle_) {
    // Closing with an open transaction rolls it back, which is what an unfinished request wants.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

Db::Prepared& Db::prepare(std::string_view sql) {
  if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
  std::string key(sql);
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(handle_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                              &statement, &tail);
  if (rc != SQLITE_OK) raise(handle_, rc);
  if (!statement) throw DbError(SQLITE_MISUSE, "empty SQL statement");
  // A second statement after the first would silently never run; scripts go through exec_script.
  if (tail && tail < key.data() + key.size()) {
    sqlite3_stmt* second = nullptr;
    int tail_bytes = static_cast<int>(key.data() + key.size() - tail);
    sqlite3_prepare_v2(handle_, tail, tail_bytes, &second, nullptr);
    bool more = second != nullptr;
    sqlite3_finalize(second);
    if (more) {
      sqlite3_finalize(statement);
      throw DbError(SQLITE_MISUSE, "more than one SQL statement in: " + key);
    }
  }
  return statements_.emplace(std::move(key), Prepared{statement, nullptr}).first->second;
}

// Column names are read once per statement; a statement that SQLite prepared again after a
// schema change (SELECT * after a new column) gets its names anew.
const std::shared_ptr<const std::vector<std::string>>& Db::column_names(Prepared& prepared) {
  int count = sqlite3_column_count(prepared.statement);
  if (!prepared.names || static_cast<int>(prepared.names->size()) != count) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(count);
    for (int i = 0; i < count; ++i) names->emplace_back(sqlite3_column_name(prepared.statement, i));
    prepared.names = std::move(names);
  }
  return prepared.names;
}

void Db::exec_script(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw DbError(sqlite3_extended_errcode(handle_), message);
  }
}

std::vector<Row> Db::query(std::string_view sql, const Params& params) {
  Prepared& prepared = prepare(sql);
  sqlite3_stmt* statement = prepared.statement;
  StatementUse use{statement};
  bind_all(handle_, statement, params);
  const auto& names = column_names(prepared);
  int count = static_cast<int>(names->size());
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise(handle_, rc);
    std::vector<Value> values;
    values.reserve(count);
    for (int i = 0; i < count; ++i) values.push_back(column_value(statement, i));
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

std::optional<Row> Db::query_one(std::string_view sql, const Params& params) {
  Prepared& prepared = prepare(sql);
  sqlite3_stmt* statement = prepared.statement;
  StatementUse use{statement};
  bind_all(handle_, statement, params);
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) raise(handle_, rc);
  auto names = column_names(prepared);
  int count = static_cast<int>(names->size());
  std::vector<Value> values;
  values.reserve(count);
  for (int i = 0; i < count; ++i) values.push_back(column_value(statement, i));
  // Run the statement to its end so that writes with RETURNING complete.
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) raise(handle_, rc);
  return Row(std::move(names), std::move(values));
}

Value Db::scalar(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  if (!row || row->size() == 0) return Value();
  return row->at(0);
}

int64_t Db::execute(std::string_view sql, const Params& params) {
  sqlite3_stmt* statement = prepare(sql).statement;
  StatementUse use{statement};
  bind_all(handle_, statement, params);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) raise(handle_, rc);
  return sqlite3_changes64(handle_);
}

int64_t Db::last_insert_id() const { return sqlite3_last_insert_rowid(handle_); }

void Db::begin_immediate() { execute("BEGIN IMMEDIATE"); }
void Db::commit() { execute("COMMIT"); }
void Db::rollback() {
  if (in_transaction()) execute("ROLLBACK");
}
bool Db::in_transaction() const { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

std::vector<std::string> Db::table_columns(std::string_view table) {
  std::vector<std::string> columns;
  // Table names come from our own code, never from a request; quote them all the same.
  std::string quoted = "\"";
  for (char c : table) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  for (const auto& row : query("PRAGMA table_info(" + quoted + ")")) columns.push_back(row.text("name"));
  return columns;
}

bool Db::table_exists(std::string_view table) {
  return query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {std::string(table)}).has_value();
}

// ---- Tx ----------------------------------------------------------------------------------

namespace {

// A ticket lock: lock() takes the next ticket and waits until it is served.
class FairQueue {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

FairQueue& write_queue() {
  static FairQueue queue;
  return queue;
}

void write_queue_lock() { write_queue().lock(); }
void write_queue_unlock() { write_queue().unlock(); }
void write_queue_create() { write_queue(); }

// Whether the calling thread holds a write transaction (and so the queue's turn).
thread_local bool thread_in_write = false;

}  // namespace

Tx::Tx(Db& db) : db_(db) {
  if (thread_in_write) throw std::logic_error("a write transaction is already open on this thread");
  if (db_.in_transaction()) throw std::logic_error("the connection is already inside a transaction");
  write_queue().lock();
  thread_in_write = true;
  try {
    db_.begin_immediate();
  } catch (...) {
    thread_in_write = false;
    write_queue().unlock();
    throw;
  }
}

void Tx::finish() {
  done_ = true;
  thread_in_write = false;
  write_queue().unlock();
}

Tx::~Tx() {
  if (done_) return;
  try {
    db_.rollback();
  } catch (const std::exception& error) {
    // Closing the connection rolls back too; the pipeline drops a connection after a failure.
    std::fprintf(stderr, "[db] rollback failed: %s\n", error.what());
  }
  finish();
}

void Tx::commit() {
  db_.commit();
  finish();
}

// ---- ReadSnapshot ------------------------------------------------------------------------

ReadSnapshot::ReadSnapshot(Db& db) : db_(db) {
  if (!db_.in_transaction()) {
    db_.execute("BEGIN");
    open_ = true;
  }
}

ReadSnapshot::~ReadSnapshot() {
  if (!open_) return;
  try {
    db_.rollback();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[db] ending a read snapshot failed: %s\n", error.what());
  }
}

void ReadSnapshot::end() {
  if (!open_) return;
  open_ = false;
  db_.rollback();
}

std::filesystem::path database_path() { return data_folder() / "demo.db"; }

Db get_db() { return Db::open(database_path()); }

}  // namespace lojix::store
