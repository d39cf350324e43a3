/*
 * Wraps libpq so that the rest of the hub works with owned C++ objects and exceptions. A PgPool
 * lease lends one Pg; exec() sends a statement and hands the rows back as a PgResult, while PgTx
 * brackets several calls in BEGIN and COMMIT or ROLLBACK. Failures of statements are turned into
 * PgError by fail_with(). When a lease ends, healthy() decides whether its connection goes back to
 * the idle list or is closed. The list is shared between threads under the pool's mutex, and the
 * pool has to outlive its leases.
 */
#include "hub/pg.h"

#include <cstdlib>

#include <libpq-fe.h>

namespace lojix::hub {

namespace {

// Takes over the result: message and SQLSTATE are copied before PQclear, because both point into
// its memory. With a null result the text comes from the connection and the SQLSTATE stays empty.
[[noreturn]] void fail_with(PGresult* result, PGconn* conn) {
  std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string sqlstate = state ? state : "";
  if (result) PQclear(result);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  throw PgError(message.empty() ? "PostgreSQL failure" : message, sqlstate);
}

}  // namespace

PgResult::PgResult(pg_result* result) : result_(result) {}
// The source is left null, so its destructor does not clear the same result a second time.
PgResult::PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    if (result_) PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}
PgResult::~PgResult() {
  if (result_) PQclear(result_);
}
int PgResult::size() const { return result_ ? PQntuples(result_) : 0; }
bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }
std::string PgResult::text(int row, int column) const {
  return is_null(row, column) ? std::string() : std::string(PQgetvalue(result_, row, column));
}
// strtoll stops at the first character that is not part of a whole number, so the text "12.50"
// gives 12; amounts need real().
int64_t PgResult::integer(int row, int column) const {
  return is_null(row, column) ? 0 : std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}
double PgResult::real(int row, int column) const {
  return is_null(row, column) ? 0 : std::strtod(PQgetvalue(result_, row, column), nullptr);
}
// PQcmdTuples gives an empty string for commands that count no rows, which is read here as 0.
int64_t PgResult::changed() const {
  const char* count = result_ ? PQcmdTuples(result_) : "";
  return *count ? std::strtoll(count, nullptr, 10) : 0;
}

// A constructor that throws gets no destructor call, so the failed connection is finished here,
// after its message has been copied.
Pg::Pg(const std::string& connection_string) {
  conn_ = PQconnectdb(connection_string.c_str());
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
    PQfinish(conn_);
    conn_ = nullptr;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw PgError("cannot connect to PostgreSQL: " + message);
  }
  // Notices (such as "relation already exists, skipping") are not the hub's output.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

Pg::~Pg() { PQfinish(conn_); }

// The pointer array borrows the strings of `params`, and a null pointer stands for SQL null. No
// parameter types are sent, so the server infers them, or the SQL casts them as in $1::bigint. The
// final 0 asks for text results, which PgResult parses.
PgResult Pg::exec(std::string_view sql, const PgParams& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
  // A string_view need not end in a NUL, which libpq expects, hence the copy.
  std::string text(sql);
  PGresult* result = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0);
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail_with(result, conn_);
  return PgResult(result);
}

// PQexec accepts several statements separated by semicolons, which PQexecParams does not.
void Pg::exec_script(std::string_view sql) {
  std::string text(sql);
  PGresult* result = PQexec(conn_, text.c_str());
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail_with(result, conn_);
  PQclear(result);
}

void Pg::copy_in(std::string_view copy_sql, std::string_view data) {
  std::string text(copy_sql);
  PGresult* result = PQexec(conn_, text.c_str());
  if (!result || PQresultStatus(result) != PGRES_COPY_IN) fail_with(result, conn_);
  PQclear(result);
  if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(conn_, nullptr) != 1)
    fail_with(nullptr, conn_);
  // The server's verdict on the rows arrives only after the end of the data. The results are then
  // read until null, since libpq accepts no new command before that.
  result = PQgetResult(conn_);
  if (!result || PQresultStatus(result) != PGRES_COMMAND_OK) fail_with(result, conn_);
  PQclear(result);
  while ((result = PQgetResult(conn_)) != nullptr) PQclear(result);
}

// An idle transaction state is required too, so a connection left inside an open or failed
// transaction is not lent to the next request.
bool Pg::healthy() const { return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

PgTx::PgTx(Pg& pg) : pg_(pg) { pg_.exec_script("BEGIN"); }
PgTx::~PgTx() {
  if (done_) return;
  try {
    pg_.exec_script("ROLLBACK");
  } catch (const PgError&) {
    // A broken connection has no transaction left; the pool drops it.
  }
}
// `done_` is set after COMMIT has succeeded; if it throws, the destructor still attempts the
// ROLLBACK.
void PgTx::commit() {
  pg_.exec_script("COMMIT");
  done_ = true;
}

PgPool::PgPool(std::string connection_string, size_t keep)
    : connection_string_(std::move(connection_string)), keep_(keep) {}

// A new connection is opened after the lock is released, so a slow connect does not hold up other
// threads. `keep_` limits the idle connections, not those on loan.
PgPool::Lease PgPool::lease() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto pg = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(pg));
    }
  }
  return Lease(*this, std::make_unique<Pg>(connection_string_));
}

// A moved-from lease has a null `pg_` and returns nothing. A connection that is unhealthy or
// beyond `keep_` stays in the unique_ptr, whose destruction closes it.
PgPool::Lease::~Lease() {
  if (!pg_ || !pg_->healthy()) return;
  std::lock_guard lock(pool_->mutex_);
  if (pool_->idle_.size() < pool_->keep_) pool_->idle_.push_back(std::move(pg_));
}

}  // namespace lojix::hub
