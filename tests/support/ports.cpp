/*
 * Picks random ports and tries to bind each until one succeeds; the port is let go again, not
 * reserved, so the caller should bind it soon.
 */
#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace lojix::testing {

int free_port() {
  std::random_device random;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Gives 20000 to 31999.
    int port = 20000 + static_cast<int>(random() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Binding on every address also detects a port taken on just one.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace lojix::testing
