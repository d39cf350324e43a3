#pragma once
// The HTTP servers the probe puts side by side in front of the same application pipeline.
// Each one is started on an ephemeral loopback port and serves until it is destroyed.
// (Light header: the server libraries stay inside their own source files.)
#include <memory>
#include <string>

namespace lojix::probe {

class ProbeServer {
 public:
  virtual ~ProbeServer() = default;
  virtual int port() const = 0;
};

enum class MhdMode {
  epoll_pool,         // internal epoll threads, `threads` of them, each polling its own connections
  epoll_pool_turbo,   // the same with MHD_USE_TURBO (optimistic reads, fewer shutdown() calls)
  thread_per_connection,  // one listening thread (poll) and one thread per connection
};

// libmicrohttpd in front of the pipeline. Throws std::runtime_error when the daemon does not start.
std::unique_ptr<ProbeServer> start_mhd(MhdMode mode, int threads);

// The library's version text.
std::string mhd_version();

// Boost.Beast (asynchronous, `threads` threads on one io_context) in front of the pipeline.
// Returns nullptr when the probe was built without Boost.
std::unique_ptr<ProbeServer> start_beast(int threads);

}  // namespace lojix::probe
