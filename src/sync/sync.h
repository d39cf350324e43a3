#pragma once
// Hub sync: pushes the shop's new sales, daily settlements and customers to the central hub.
//
//   auto result = lojix::sync::sync_once();          // one pass with data/sync.json and data/demo.db
//   if (!result.ok) show(result.message);            // every failure is a message, nothing throws
//   lojix::sync::start_sync_thread();                 // (re)starts the background loop from the file
//
// Per table the client keeps the highest local id the hub has confirmed (data/sync_state.json)
// and sends the rows above it, at most a fixed number per pass. Passes are serialised by one
// process-wide lock, whoever runs them (the background loop or the settings page).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/config.h"

namespace lojix::sync {

// One table pushed: its name on the wire and in the state file, and the query whose columns are
// the row objects' members. The parameter is the table's delivered id.
struct SyncTable {
  std::string_view name;
  std::string_view sql;
  int64_t rows_per_pass;
};
inline constexpr SyncTable SYNC_TABLES[] = {
    {"sales",
     "SELECT id AS local_id, id, receipt_no, doc_type, total, payment_method, created_at, terminal_id, shift_id, "
     "customer_name, customer_nif FROM sales WHERE id > ? ORDER BY id LIMIT 500",
     500},
    {"daily",
     "SELECT id AS local_id, id, doc_no, day, sales_total, cash_total, card_total, sales_count, created_at "
     "FROM daily_settlements WHERE id > ? ORDER BY id LIMIT 200",
     200},
    {"customers",
     "SELECT id AS local_id, id, name, nif, phone, email, address, type FROM customers WHERE id > ? ORDER BY id "
     "LIMIT 200",
     200},
};

// The path of the push under the hub's address.
inline constexpr std::string_view PUSH_PATH = "/api/sync/push";
// The time-out of one push, connection and answer together.
inline constexpr long PUSH_TIMEOUT_SECONDS = 20;

// The pass's messages.
inline constexpr std::string_view MSG_NOT_ENABLED = "同步未启用";
inline constexpr std::string_view MSG_INCOMPLETE = "缺少服务器地址、店铺密钥或机器指纹";
inline constexpr std::string_view MSG_NOTHING_NEW = "没有新数据";
inline constexpr std::string_view MSG_SYNCED = "已同步 ";            // followed by the hub's `received`
inline constexpr std::string_view MSG_REFUSED = "同步失败";          // the hub said no without a reason
inline constexpr std::string_view MSG_UNREACHABLE = "无法连接服务器: ";  // followed by the reason
inline constexpr std::string_view MSG_FAILED = "同步异常: ";          // followed by the failure's text

struct SyncResult {
  bool ok = false;
  std::string message;
};

// One pass. The configuration is read from the file when none (or an empty one) is given; the
// database is data/demo.db when no path is given. Never throws.
SyncResult sync_once(const std::optional<SyncConfig>& config = std::nullopt,
                     const std::filesystem::path& database = {});

// Reads the configuration file and makes the background loop follow it: when sync is enabled the
// loop runs with this configuration from now on (a pass at once, then one per interval); when it
// is off the loop goes idle. Returns true when a loop now runs. Never blocks on a running pass.
bool start_sync_thread();
// Stops the background loop and waits for it (a push under way is abandoned); idempotent. The
// loop is also stopped this way when the program ends normally.
void stop_sync_thread();

// The push time-out (PUSH_TIMEOUT_SECONDS unless changed here): tests and benchmarks shorten it
// to see a slow hub give up without waiting 20 seconds.
void set_push_timeout(std::chrono::milliseconds timeout);

// The start hook of the start modes: start_sync_thread().
void start_sync();

}  // namespace lojix::sync
