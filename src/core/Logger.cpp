/*
 * Sets up one shared "kelvox" spdlog logger on standard error, registers it and makes it the
 * default. A second call finds the registered logger and changes only its level.
 */
#include "core/Logger.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

namespace kelvox {

void initLogger() {
    initLogger(spdlog::level::info);
}

void initLogger(spdlog::level::level_enum level) {
    auto logger = spdlog::get("kelvox");
    if (!logger) {
        // Colour is used only when standard error is a terminal, so redirected output carries no
        // escape codes.
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
            ::isatty(STDERR_FILENO) ? spdlog::color_mode::automatic : spdlog::color_mode::never);
        logger = std::make_shared<spdlog::logger>("kelvox", sink);
        logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v");
        spdlog::register_logger(logger);
        spdlog::set_default_logger(logger);
    }
    logger->set_level(level);
}

}  // namespace kelvox
