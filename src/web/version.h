#pragma once
// The program version shown on every page and compared by the updater.
#include <string_view>

namespace lojix::web {

#ifdef LOJIX_VERSION
inline constexpr std::string_view APP_VERSION = LOJIX_VERSION;
#else
inline constexpr std::string_view APP_VERSION = "0.0.0";
#endif

}  // namespace lojix::web
