#pragma once
// The process-wide logger "kelvox": coloured lines on standard error.
#include <spdlog/common.h>

namespace kelvox {

// Creates (or re-levels) the "kelvox" logger and makes it the default one, so
// spdlog::info(...) and friends write to standard error. Call once from main
// before any thread starts; later calls only change the level.
void initLogger(spdlog::level::level_enum level = spdlog::level::info);

}  // namespace kelvox
