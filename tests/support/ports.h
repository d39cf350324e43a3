#pragma once
// A port for a server a test starts as its own process (or starts again after killing it).

namespace lojix::testing {

// A port that nothing listens on, taken below the kernel's ephemeral range (32768 and up): a port
// of that range, found free and let go, can be taken by an outgoing connection of the tests
// running beside this one before the server binds it.
int free_port();

}  // namespace lojix::testing
