#pragma once
// The stand-in update server of the updater tests and the publisher's side: a key pair, archives
// of a program folder, and the files the server publishes.
//
//   UpdateServer server;                          // httplib on an ephemeral loopback port
//   Publisher publisher;                          // a fresh key pair
//   publisher.publish(server, "9.0.1");           // version.json, archive, archive.sig
//   server.url()                                  // "http://127.0.0.1:<port>"
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "update/archive.h"
#include "update/signature.h"

namespace lojix::testing {

// One published file, and how the server misbehaves when sending it.
struct Published {
  int status = 200;
  std::string body;
  bool chunked = false;       // sent without Content-Length
  size_t cut_after = 0;       // > 0: announce the whole length, send this many bytes, then hang up
  int delay_ms = 0;           // wait before answering
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Sets the file answered at download/lojix/<name>.
  void set(const std::string& name, Published file);
  void remove(const std::string& name);
  // The User-Agent headers of the requests so far.
  std::vector<std::string> user_agents() const;
  std::vector<std::string> paths() const;
  // A server that is stopped (for "the server is down").
  void stop();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex lock_;
  std::map<std::string, Published> files_;
  std::vector<std::string> user_agents_;
  std::vector<std::string> paths_;
};

// The version.json members of a publication; the defaults describe the archive truthfully.
struct Description {
  std::optional<std::string> version;
  std::optional<int64_t> size;
  std::optional<std::string> sha256;
  std::string notes = "notas da versão";
};

class Publisher {
 public:
  Publisher() : keys_(update::make_key_pair()) {}
  std::string public_key_base64() const { return base64_encode(keys_.public_key); }
  const update::KeyPair& keys() const { return keys_; }

  // A program folder as an archive: VERSION, lojix and lojix-server (small executables) and
  // resources/, plus `extra` entries at the end.
  static std::string program_archive(const std::string& version, const std::vector<update::ArchiveEntry>& extra = {});
  // Publishes `archive` (program_archive(version) when empty), its signature by this publisher
  // and version.json; `description` overrides members.
  void publish(UpdateServer& server, const std::string& version, std::string archive = "",
               std::optional<Description> description = std::nullopt) const;

 private:
  update::KeyPair keys_;
};

}  // namespace lojix::testing
