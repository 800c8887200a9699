// The precompiled header of the libraries (cmake/vux.cmake): the standard
// headers most sources use, {fmt} and nlohmann's JSON. Third-party and
// standard headers only: a project header here would be seen by every
// source of every library.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
