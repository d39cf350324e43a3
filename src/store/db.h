#pragma once
// SQLite access: connections with the shop's settings, rows that keep SQLite's storage types,
// and the write-transaction guard.
//
//   store::Db db = store::get_db();
//   store::Tx tx(db);                                   // BEGIN IMMEDIATE
//   auto row = db.query_one(SQL_FIND, {product_id});    // std::optional<Row>
//   double qty = row ? row->real("qty") : 0;
//   db.execute(SQL_UPDATE, {qty - 1, product_id});
//   tx.commit();                                        // otherwise rolled back on scope exit
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace lojix::store {

// A failure reported by SQLite; `code` is the extended result code.
class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

// One SQLite value: null, integer, real or text (blobs are read as text).
class Value {
 public:
  enum class Type { null, integer, real, text };
  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : data_(static_cast<int64_t>(v)) {}
  Value(long v) : data_(static_cast<int64_t>(v)) {}
  Value(long long v) : data_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : data_(static_cast<int64_t>(v)) {}
  Value(unsigned long v) : data_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : data_(static_cast<int64_t>(v)) {}
  Value(bool v) : data_(static_cast<int64_t>(v ? 1 : 0)) {}
  Value(double v) : data_(v) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return data_.index() == 0; }
  // Conversions as SQLite readers expect them: null -> 0 / "", real <-> integer, text parsed leniently.
  int64_t as_int() const;
  double as_double() const;
  std::string as_text() const;
  // The stored text itself for a text value (no copy), nullptr otherwise.
  const std::string* text_ptr() const { return std::get_if<std::string>(&data_); }
  nlohmann::json to_json() const;
  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string> data_;
};

using Params = std::vector<Value>;

// A result row, read by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  bool has(std::string_view column) const;
  // Throws std::out_of_range for a column the row does not have.
  const Value& operator[](std::string_view column) const;
  const Value& at(size_t index) const { return values_.at(index); }
  int64_t integer(std::string_view column) const { return (*this)[column].as_int(); }
  double real(std::string_view column) const { return (*this)[column].as_double(); }
  std::string text(std::string_view column) const { return (*this)[column].as_text(); }
  bool is_null(std::string_view column) const { return (*this)[column].is_null(); }
  const std::vector<std::string>& columns() const { return *names_; }
  size_t size() const { return values_.size(); }
  // {"column": value, ...} keyed by column name, integers as integers and reals as reals.
  nlohmann::json to_json() const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

nlohmann::json rows_to_json(const std::vector<Row>& rows);
// The same array written straight from the stored values as JSON text that can stand inside a
// <script> element ("<", ">" and "&" escaped); reals keep a decimal point ("5.0").
std::string rows_to_script_json(const std::vector<Row>& rows);

// One connection. Not shared between threads. Prepared statements are cached per connection.
class Db {
 public:
  // Opens (creating when missing) the file and applies the connection settings.
  static Db open(const std::filesystem::path& file);
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs a script of one or more statements without parameters.
  void exec_script(std::string_view sql);
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // First column of the first row; null when there is no row.
  Value scalar(std::string_view sql, const Params& params = {});
  // Runs a statement and returns the number of rows it changed.
  int64_t execute(std::string_view sql, const Params& params = {});
  int64_t last_insert_id() const;

  void begin_immediate();
  void commit();
  void rollback();
  bool in_transaction() const;

  // Columns of a table as PRAGMA table_info lists them (empty when the table is missing).
  std::vector<std::string> table_columns(std::string_view table);
  bool table_exists(std::string_view table);

  sqlite3* handle() const { return handle_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit Db(sqlite3* handle, std::filesystem::path file) : handle_(handle), file_(std::move(file)) {}
  // A cached statement with its column names, shared by every row it returns.
  struct Prepared {
    sqlite3_stmt* statement = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  // Lookups by the SQL text's view: a cached statement costs no string copy per call.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  struct SqlEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  Prepared& prepare(std::string_view sql);
  static const std::shared_ptr<const std::vector<std::string>>& column_names(Prepared& prepared);
  void close();

  sqlite3* handle_ = nullptr;
  std::filesystem::path file_;
  std::unordered_map<std::string, Prepared, SqlHash, SqlEqual> statements_;
};

// The one write transaction of the program. It first takes this process's turn in a
// first-come first-served queue of writers, then runs BEGIN IMMEDIATE; it is rolled back (and the
// turn passed on) at scope exit unless commit() ran. Begin it before reading anything the
// operation is about to change.
//
// SQLite's busy handler lets waiting writers poll with growing sleeps, so under a burst some would
// wait seconds while the rest take milliseconds; the queue serves them strictly in arrival order.
// A second Tx on a thread that already holds one would wait for itself forever while holding the
// write lock, stopping every writer: it throws std::logic_error at once instead, as does a Tx on a
// connection that is already inside a transaction.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit();

 private:
  void finish();
  Db& db_;
  bool done_ = false;
};

// One read transaction around the reads an operation makes, so that they see one snapshot and take
// the read lock once instead of once per statement. It never turns into a writer: end() it before
// a Tx begins. On a connection already inside a transaction it does nothing.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Db& db);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  void end();

 private:
  Db& db_;
  bool open_ = false;
};

// Checkpoints of the write-ahead log. Every connection hands its WAL to a checkpoint once it holds
// CHECKPOINT_PAGES pages (as SQLite's own automatic checkpoint would). Without a checkpointer the
// committing connection runs it itself, inside its COMMIT, while it still holds the writers' turn:
// that one request and every writer queued behind it wait for the checkpoint's writes and fsyncs.
// The server starts the background checkpointer instead: one thread, with its own connection per
// checkpoint, runs them off the request path (PASSIVE, so writers go on appending meanwhile; under a
// steady stream of writers the last stretch is finished in the writers' turn, so the WAL can start
// over), and a
// TRUNCATE when the WAL has grown past TRUNCATE_PAGES (readers kept a PASSIVE one from finishing)
// or when the server has been idle for a while, so the file stays bounded. None of them waits for
// a writer or reader (a busy one is simply asked again at a later commit). Durability is the same
// either way: a committed transaction is in the WAL, and the WAL is the record until checkpointed.
// Programs that never start it (lojix-initdb, tests, the hub sync client) keep the inline checkpoint.
inline constexpr int CHECKPOINT_PAGES = 1000;
inline constexpr int TRUNCATE_PAGES = 10000;
// Idempotent. Connections opened before or after it both hand their checkpoints to the thread.
void start_background_checkpoints();
// Runs the checkpoint still pending, stops and joins the thread; connections go back to checkpointing
// inline. Idempotent; also run at program exit.
void stop_background_checkpoints();
bool background_checkpoints_running();
struct CheckpointCounts {
  uint64_t passive = 0;    // background PASSIVE checkpoints run
  uint64_t truncate = 0;   // background TRUNCATE checkpoints run (WAL too large, or idle)
  uint64_t failed = 0;     // background checkpoints that reported an error (printed on the console)
  uint64_t finished_in_turn = 0;  // PASSIVE ones finished holding the writers' turn (the WAL kept growing)
};
CheckpointCounts background_checkpoint_counts();

// The shop's database file: data/demo.db of the program folder.
std::filesystem::path database_path();
// A new connection to database_path() with the connection settings.
Db get_db();

}  // namespace lojix::store
