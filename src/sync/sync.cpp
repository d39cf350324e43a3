/*
 * Sends new database rows to the hub in one POST per pass and moves the stored ids forward only
 * after the hub has answered with ok true. sync_once picks the configuration and turns exceptions
 * into messages; run_pass does the work under pass_mutex, from loading the state to saving it.
 * Loop repeats sync_once on one worker thread, and follow and stop steer it through fields guarded
 * by its mutex. Two atomics reach into a running or coming transfer: abandon_push ends it early
 * and push_timeout_ms limits its length.
 */
#include "sync/sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "store/db.h"

namespace lojix::sync {

namespace {

using ordered_json = nlohmann::ordered_json;

// Serialises passes: the state file is never read and written by two passes at once.
std::mutex pass_mutex;
// Set while the loop is being stopped: a push under way gives up at its next progress report.
std::atomic<bool> abandon_push{false};
std::atomic<long> push_timeout_ms{PUSH_TIMEOUT_SECONDS * 1000};

// Changes only the bytes a to z, so the bytes of multi-byte UTF-8 characters pass through unharmed
// and the locale plays no part.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

ordered_json value_json(const store::Value& value) {
  switch (value.type()) {
    case store::Value::Type::null: return nullptr;
    case store::Value::Type::integer: return value.as_int();
    case store::Value::Type::real: return value.as_double();
    case store::Value::Type::text: return *value.text_ptr();
  }
  return nullptr;
}

// Members keep the column order of the query. A repeated column name would overwrite the earlier
// value, which is why the queries give the second copy of id the alias local_id.
ordered_json row_json(const store::Row& row) {
  ordered_json object = ordered_json::object();
  const auto& names = row.columns();
  for (size_t i = 0; i < names.size(); ++i) object[names[i]] = value_json(row.at(i));
  return object;
}

// The answer of one POST as the pass needs it.
struct Answer {
  CURLcode code = CURLE_OK;
  std::string error;       // curl's description of a failure
  bool connected = false;  // the request went out (a time-out then happened while waiting for the answer)
  long status = 0;
  std::string reason;  // the status line's reason phrase
  std::string body;
};

// libcurl treats a return value other than the number of bytes offered as a write error and ends
// the transfer, so the full size is returned. The body may arrive in several pieces, hence the
// append.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error").
size_t collect_header(char* data, size_t size, size_t count, void* target) {
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    auto& reason = *static_cast<std::string*>(target);
    size_t first = line.find(' ');
    // In "HTTP/1.1 500 Internal Server Error" the spaces are at 8 and 12, so the phrase starts at
    // 13. Without a second space the reason is cleared, which also removes one left by an earlier
    // status line such as 100 Continue.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    reason = second == std::string_view::npos ? "" : trim(line.substr(second + 1));
  }
  return size * count;
}

// A non-zero return makes curl_easy_perform fail with CURLE_ABORTED_BY_CALLBACK. run_pass then
// returns before save_state, so the rows are sent again later.
int check_abandon(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return abandon_push.load() ? 1 : 0; }

// Stands in when the status line has no phrase, as with HTTP/2. An empty result makes run_pass
// fall back to "HTTP " and the number.
std::string_view standard_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// An HTTP error status still leaves code at CURLE_OK, so the caller must check both code and
// status.
Answer post_json(const std::string& url, const std::string& body) {
  static std::once_flag curl_ready;
  // curl_global_init must run once before other libcurl use; call_once makes a second thread wait
  // until it is done.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Answer answer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.code = CURLE_FAILED_INIT;
    answer.error = "curl_easy_init failed";
    return answer;
  }
  char error[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the bytes, so body must stay alive and unchanged
  // until curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, push_timeout_ms.load());
  // Keeps libcurl from using signals for time-outs, which would be unsafe with passes running on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.reason);
  // The progress callback is called only when NOPROGRESS is 0; without this line stop() could not
  // cut a push short.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_abandon);
  answer.code = curl_easy_perform(curl);
  if (answer.code != CURLE_OK) answer.error = error[0] ? error : curl_easy_strerror(answer.code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  long request_bytes = 0;
  // A time-out has the same code whether connecting or waiting for the answer. Request bytes sent
  // tell the two apart, and this must be read before the handle is cleaned up.
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
  answer.connected = request_bytes > 0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

SyncResult failure(std::string_view prefix, std::string_view text) {
  return {false, std::string(prefix) + std::string(text)};
}

SyncResult run_pass(const SyncConfig& config, const std::filesystem::path& database) {
  if (!config.enabled) return {false, std::string(MSG_NOT_ENABLED)};
  std::string server = config.server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  std::string key = upper_ascii(trim(config.license_key));
  std::string machine = trim(config.machine_id);
  if (server.empty() || key.empty() || machine.empty()) return {false, std::string(MSG_INCOMPLETE)};

  // Held across the push as well, so a second pass waits and then loads the ids this one saved,
  // instead of sending the same rows.
  std::lock_guard pass(pass_mutex);
  store::Db db = store::Db::open(database.empty() ? store::database_path() : database);
  SyncState state = load_state();
  // The new ids gather in this copy while the file keeps the old ones. With sales at 120 and rows
  // 121 to 130, delivered holds 130; if the push fails, the next pass starts after 120 again.
  SyncState delivered = state;
  ordered_json tables = ordered_json::object();
  // The three tables are read in one snapshot, which ends before the push goes out.
  store::ReadSnapshot snapshot(db);
  for (const auto& table : SYNC_TABLES) {
    std::string name(table.name);
    auto known = state.find(name);
    auto rows = db.query(table.sql, {known == state.end() ? int64_t{0} : known->second});
    if (rows.empty()) continue;
    ordered_json list = ordered_json::array();
    for (const auto& row : rows) list.push_back(row_json(row));
    // The queries order by id, so the last row has the highest one. With 501 new sales, this pass
    // stops at the 500th and the next sends the last.
    delivered[name] = rows.back().integer("local_id");
    tables[name] = std::move(list);
  }
  snapshot.end();
  if (tables.empty()) return {true, std::string(MSG_NOTHING_NEW)};

  ordered_json push = {{"license_key", key}, {"machine_id", machine}, {"tables", std::move(tables)}};
  Answer answer = post_json(server + std::string(PUSH_PATH), push.dump(-1, ' ', true));
  // Here the hub may already have stored the rows although no answer came. The ids stay as they
  // were, so the hub can receive the same rows twice.
  if (answer.code == CURLE_OPERATION_TIMEDOUT && answer.connected) return failure(MSG_FAILED, answer.error);
  if (answer.code != CURLE_OK) return failure(MSG_UNREACHABLE, answer.error);
  if (answer.status >= 400) {
    std::string reason = answer.reason.empty() ? std::string(standard_reason(answer.status)) : answer.reason;
    if (reason.empty()) reason = "HTTP " + std::to_string(answer.status);
    return failure(MSG_UNREACHABLE, reason);
  }
  ordered_json reply;
  try {
    reply = ordered_json::parse(answer.body);
  } catch (const std::exception& error) {
    return failure(MSG_FAILED, error.what());
  }
  if (!reply.is_object()) return failure(MSG_FAILED, "the hub's answer is not a JSON object");
  auto ok = reply.find("ok");
  // Only a JSON true confirms the rows; 1 or "true" counts as a refusal and leaves the ids
  // unchanged.
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
    save_state(delivered);
    auto received = reply.find("received");
    return {true, std::string(MSG_SYNCED) + (received == reply.end() ? std::string("{}") : received->dump())};
  }
  auto error = reply.find("error");
  if (error == reply.end() || error->is_null()) return {false, std::string(MSG_REFUSED)};
  return {false, error->is_string() ? error->get<std::string>() : error->dump()};
}

// The background loop: one worker thread that runs a pass with the configuration it was last
// given, then sleeps the interval; a new configuration wakes it at once.
class Loop {
 public:
  ~Loop() { stop(); }

  // Passing nullopt leaves the thread alive but idle. The raised generation_ makes a worker in the
  // middle of a pass skip its pause afterwards, even though it misses the notification.
  bool follow(std::optional<SyncConfig> config) {
    std::lock_guard lock(mutex_);
    bool running = config.has_value();
    config_ = std::move(config);
    ++generation_;
    if (running && !worker_.joinable()) worker_ = std::thread([this] { run(); });
    wake_.notify_all();
    return running;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      abandon_push = true;
      wake_.notify_all();
    }
    // Joined without the mutex, because run() has to lock it again after its pass before it can
    // see stopping_; holding it here would deadlock.
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mutex_);
    worker_ = std::thread();
    config_.reset();
    // Both flags are cleared after the join, so a later follow() can start a new thread and later
    // pushes are not abandoned.
    stopping_ = false;
    abandon_push = false;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!config_) {
        wake_.wait(lock);
        continue;
      }
      // The pass works on a copy with the mutex released, so follow() does not have to wait for a
      // slow push.
      SyncConfig config = *config_;
      uint64_t generation = generation_;
      lock.unlock();
      // The pass reports every failure as its message; the loop carries on whatever happened.
      sync_once(config);
      lock.lock();
      auto pause = std::chrono::seconds(config.effective_interval());
      // The pause counts from the end of the pass. The predicate is tested before sleeping, so a
      // change made during the pass starts the next one at once.
      wake_.wait_for(lock, pause, [&] { return stopping_ || generation_ != generation; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
  std::optional<SyncConfig> config_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

// Built on first use; its destructor at normal program end stops and joins the worker, since
// destroying a joinable std::thread would terminate the program.
Loop& loop() {
  static Loop instance;
  return instance;
}

}  // namespace

SyncResult sync_once(const std::optional<SyncConfig>& config, const std::filesystem::path& database) {
  try {
    SyncConfig used = config && !config->empty() ? *config : load_config();
    return run_pass(used, database);
  } catch (const std::exception& error) {
    return failure(MSG_FAILED, error.what());
  } catch (...) {
    return failure(MSG_FAILED, "unknown failure");
  }
}

bool start_sync_thread() {
  SyncConfig config = load_config();
  if (!config.enabled) return loop().follow(std::nullopt);
  return loop().follow(std::move(config));
}

void stop_sync_thread() { loop().stop(); }

// Read when a push starts, so one under way keeps its old limit. libcurl takes 0 as no time limit.
void set_push_timeout(std::chrono::milliseconds timeout) { push_timeout_ms = static_cast<long>(timeout.count()); }

void start_sync() { start_sync_thread(); }

}  // namespace lojix::sync
