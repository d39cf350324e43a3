#pragma once
// PostgreSQL access for the hub through libpq: one connection, results read as text, parameters
// always bound, and a pool that lends connections to request threads.
//
//   hub::PgPool pool(connection_string);
//   auto lease = pool.lease();                        // a connection of the pool, returned at scope exit
//   hub::PgTx tx(*lease);                             // BEGIN
//   auto rows = lease->exec(SQL_FIND, {key_hash});    // PgResult
//   if (rows.size() == 1) id = rows.integer(0, 0);
//   tx.commit();                                      // otherwise ROLLBACK at scope exit
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace lojix::hub {

// A failure reported by PostgreSQL or libpq; `sqlstate` is empty for connection failures.
class PgError : public std::runtime_error {
 public:
  PgError(const std::string& message, std::string sqlstate = "")
      : std::runtime_error(message), sqlstate(std::move(sqlstate)) {}
  std::string sqlstate;
};

// A parameter: a text in PostgreSQL's input form, or SQL null.
using PgParam = std::optional<std::string>;
using PgParams = std::vector<PgParam>;

class PgResult {
 public:
  explicit PgResult(pg_result* result);
  PgResult(PgResult&&) noexcept;
  PgResult& operator=(PgResult&&) noexcept;
  ~PgResult();
  int size() const;
  bool is_null(int row, int column) const;
  std::string text(int row, int column) const;  // "" for null
  int64_t integer(int row, int column) const;   // 0 for null
  double real(int row, int column) const;       // 0 for null
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t changed() const;

 private:
  pg_result* result_ = nullptr;
};

class Pg {
 public:
  // Connects; throws PgError when the server cannot be reached.
  explicit Pg(const std::string& connection_string);
  ~Pg();
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;

  // Runs one statement with bound parameters; throws PgError on failure.
  PgResult exec(std::string_view sql, const PgParams& params = {});
  // Runs a script of statements without parameters.
  void exec_script(std::string_view sql);
  // Copies rows in PostgreSQL's text COPY format into a table: `copy_sql` is the COPY ... FROM
  // STDIN statement, `data` the lines.
  void copy_in(std::string_view copy_sql, std::string_view data);
  bool healthy() const;

 private:
  pg_conn* conn_ = nullptr;
};

// BEGIN now, ROLLBACK at scope exit unless commit() ran.
class PgTx {
 public:
  explicit PgTx(Pg& pg);
  ~PgTx();
  PgTx(const PgTx&) = delete;
  PgTx& operator=(const PgTx&) = delete;
  void commit();

 private:
  Pg& pg_;
  bool done_ = false;
};

// Connections kept between requests; a connection that failed is dropped instead of returned.
class PgPool {
 public:
  explicit PgPool(std::string connection_string, size_t keep = 16);

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<Pg> pg) : pool_(&pool), pg_(std::move(pg)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Pg& operator*() { return *pg_; }
    Pg* operator->() { return pg_.get(); }

   private:
    PgPool* pool_;
    std::unique_ptr<Pg> pg_;
  };

  Lease lease();
  const std::string& connection_string() const { return connection_string_; }

 private:
  std::string connection_string_;
  size_t keep_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pg>> idle_;
};

}  // namespace lojix::hub
