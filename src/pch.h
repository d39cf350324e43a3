// Precompiled header of every module (see the build-time block of CMakeLists.txt): the standard
// headers most files use and nlohmann/json, parsed once per build instead of once per file.
// Only headers every module may see belong here: nothing of HTTP, nothing of the project's own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_instances.h"
