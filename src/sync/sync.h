#pragma once
// Hub sync. The start hook runs at every start; it starts the background loop only when sync is enabled.
namespace lojix::sync {

void start_sync();

}  // namespace lojix::sync
