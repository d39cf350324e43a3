/*
 * Serves published files from an in-memory map over loopback HTTP and builds the signed files put
 * into that map. A publication runs from an archive through its size, hash and signature to three
 * stored files, which the request handler looks up by name and sends, plainly or with a chosen
 * fault. The handler runs on server threads while tests change files and read the request log, so
 * one mutex guards the files and both logs. The listener thread starts in the constructor and must
 * be joined before the object goes away.
 */
#include "update/update_fixture.h"

#include <chrono>
#include <stdexcept>

#include "update/updater.h"

namespace lojix::testing {

UpdateServer::UpdateServer() {
  server_.set_tcp_nodelay(true);
  // The pattern takes exactly one path segment as the file name, and each matching request is
  // logged before the lookup, so requests answered 404 appear in the logs too.
  server_.Get(R"(/download/lojix/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
    Published file;
    {
      // The lock covers only the logging and the copy of the file. The delay and the sending run
      // without it, so a slow answer does not block set(), remove() or other requests.
      std::lock_guard lock(lock_);
      user_agents_.push_back(request.get_header_value("User-Agent"));
      paths_.push_back(request.path);
      auto found = files_.find(request.matches[1].str());
      if (found == files_.end()) {
        response.status = 404;
        response.set_content("not found", "text/plain");
        return;
      }
      file = found->second;
    }
    if (file.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(file.delay_ms));
    response.status = file.status;
    // The content providers run after this handler has returned, when `file` is gone, so they
    // share ownership of the body.
    auto body = std::make_shared<std::string>(file.body);
    if (file.chunked) {
      // A body of 100000 bytes goes out as 65536 and then 34464 bytes, and the second call ends
      // the stream. An empty body ends it at once. This branch is tested first, so `chunked` wins
      // over `cut_after`.
      response.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
        size_t piece = std::min<size_t>(body->size() - offset, 65536);
        if (piece) sink.write(body->data() + offset, piece);
        if (offset + piece >= body->size()) sink.done();
        return true;
      });
    } else if (file.cut_after) {
      size_t cut = file.cut_after;
      // With 100 bytes and a cut of 10, the header announces 100, the first call sends at most 10,
      // and the call at offset 10 returns false, which drops the connection.
      response.set_content_provider(body->size(), "application/octet-stream",
                                    [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                      if (offset >= cut) return false;  // hangs up mid-body
                                      sink.write(body->data() + offset, std::min(length, cut - offset));
                                      return true;
                                    });
    } else {
      response.set_content(*body, "application/octet-stream");
    }
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the update server cannot listen");
  // The port is bound before the thread starts, so url() is valid from here on. The constructor
  // then waits for the listen loop, so that a test cannot send requests to, or stop, a server that
  // is not yet running.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() { stop(); }

void UpdateServer::stop() {
  server_.stop();
  // The joinable check lets a test stop the server itself and the destructor stop it again.
  if (thread_.joinable()) thread_.join();
}

void UpdateServer::set(const std::string& name, Published file) {
  std::lock_guard lock(lock_);
  files_[name] = std::move(file);
}

void UpdateServer::remove(const std::string& name) {
  std::lock_guard lock(lock_);
  files_.erase(name);
}

std::vector<std::string> UpdateServer::user_agents() const {
  std::lock_guard lock(lock_);
  return user_agents_;
}

std::vector<std::string> UpdateServer::paths() const {
  std::lock_guard lock(lock_);
  return paths_;
}

std::string Publisher::program_archive(const std::string& version, const std::vector<update::ArchiveEntry>& extra) {
  using Kind = update::ArchiveEntry::Kind;
  std::vector<update::ArchiveEntry> entries = {
      {Kind::file, "VERSION", version + "\n", 0644},
      {Kind::file, "lojix", "launcher " + version, 0755},
      {Kind::file, "lojix-server", "server " + version, 0755},
      {Kind::folder, "resources", "", 0755},
      {Kind::file, "resources/schema.sql", "-- schema " + version + "\n", 0644},
  };
  // Extra entries come after the standard ones, so an extra entry with a standard name is the
  // later of the two in the archive.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return update::write_archive(entries);
}

void Publisher::publish(UpdateServer& server, const std::string& version, std::string archive,
                        std::optional<Description> description) const {
  if (archive.empty()) archive = program_archive(version);
  Description members = description.value_or(Description{});
  nlohmann::json json = {{"version", members.version.value_or(version)},
                         {"notes", members.notes},
                         {"size", members.size.value_or(static_cast<int64_t>(archive.size()))},
                         {"sha256", members.sha256.value_or(update::sha256_hex(archive))}};
  std::string name(update::INSTALLER_NAME);
  server.set("version.json", {200, json.dump()});
  // The signature covers the real archive bytes even when `description` gives a false size or
  // hash, so each mismatch can be tested alone. The archive is moved away on the next step, so
  // signing has to come first.
  server.set(name + ".sig", {200, update::sign_detached(archive, keys_.secret_key)});
  server.set(name, {200, std::move(archive)});
}

}  // namespace lojix::testing
