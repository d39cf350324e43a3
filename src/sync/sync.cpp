#include "sync/sync.h"

namespace lojix::sync {

// Hub sync is not part of this build yet: nothing is ever enabled, so the start hook does nothing.
void start_sync() {}

}  // namespace lojix::sync
