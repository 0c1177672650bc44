/*
 * Derives settings from a Config: the API key, checks for a usable key and port, the workspace as
 * a full path, and the default chat endpoint.
 */
#include "core/Config.h"

#include <filesystem>
#include <system_error>

#include "core/ApiKeyStorage.h"
#include "core/Endpoints.h"
#include "core/Environment.h"

namespace kelvox {

namespace fs = std::filesystem;

std::string Config::xaiApiKey() const {
    // The environment wins over the stored key; an empty variable is ignored.
    if (auto env = nonEmptyEnvironmentValue("XAI_API_KEY")) return *env;
    return ApiKeyStorage::load();
}

bool Config::validate() const {
    return !xaiApiKey().empty();
}

bool Config::validateServe() const {
    return port >= 1 && port <= 65535;
}

void Config::resolveWorkspace() {
    const fs::path path(workspace.empty() ? std::string(".") : workspace);
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    // canonical needs an existing path and resolves symbolic links, so it is tried only when
    // status found something.
    if (!ec && fs::exists(status)) {
        fs::path canonical = fs::canonical(path, ec);
        if (!ec) {
            workspace = canonical.string();
            return;
        }
    }
    ec.clear();
    fs::path absolute = fs::absolute(path, ec);
    // If absolute fails too, workspace keeps its previous text.
    if (!ec) workspace = absolute.string();
}

std::string ServeConfig::defaultChatCompletionsUrl() {
    return xaiUrl("/v1/chat/completions");
}

}  // namespace kelvox
