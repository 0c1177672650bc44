#pragma once
// The process-wide logger "kelvox": coloured lines on standard error.

namespace spdlog::level {
enum level_enum : int;  // spdlog/common.h
}  // namespace spdlog::level

namespace kelvox {

// Creates (or re-levels) the "kelvox" logger and makes it the default one, so
// spdlog::info(...) and friends write to standard error. Call once from main
// before any thread starts; later calls only change the level. Without a
// level: info.
void initLogger();
void initLogger(spdlog::level::level_enum level);

}  // namespace kelvox
