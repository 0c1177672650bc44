/*
 * Keeps the process-wide model list behind a shared pointer that readers copy under a short lock
 * and that fetches replace whole. A fetch, serialised by its own mutex, first tries the cache file
 * when its modification time is under 25 hours old. Otherwise it queries four list endpoints in
 * turn, merges their entries without duplicate ids, writes the merged list back to the cache and
 * publishes it. Lookups read the published list, fall back to the built-in table when it is empty,
 * and for an unknown id build a record from words in the id.
 */
#include "agent/ModelRegistry.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "core/Endpoints.h"
#include "core/FileUtil.h"
#include "core/HttpClient.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/SecretRedaction.h"

namespace kelvox {

namespace {

using ModelList = std::vector<ModelConfig>;

constexpr std::time_t kCacheMaxAgeSeconds = 90000;  // 25 hours
constexpr long kListTimeoutSeconds = 15;
// 8u << 20 is 8388608 bytes, set as the body cap of each list request.
constexpr std::size_t kListMaxBodyBytes = 8u << 20;  // a longer model list is refused
// Longest error detail, in bytes, taken from a raw error body that has no JSON error message.
constexpr std::size_t kDetailLimit = 200;

// Served by effective() whenever the published list is empty, and searched by get() after the
// published list.
const ModelList FALLBACK_MODELS = {
    {"veda-4-0709", 131072, 65536, false, false, "chat"},
    {"veda-3", 131072, 65536, false, false, "chat"},
    {"veda-3-mini", 131072, 65536, false, false, "chat"},
    {"veda-code-fast-1", 131072, 65536, false, false, "chat"},
};

// The registry's state. `stateMutex` guards `dynamicModels` and `fetched` and
// is held only to read or swap them; `fetchMutex` serialises fetches and
// refreshes (which run the network requests). Order: fetchMutex, then
// stateMutex; never the reverse.
struct Registry {
    std::mutex fetchMutex;
    std::mutex stateMutex;
    std::shared_ptr<const ModelList> dynamicModels = std::make_shared<const ModelList>();
    bool fetched = false;
};

// A function-local static, so the registry is built on first use and shared by every thread.
Registry& registry() {
    static Registry r;
    return r;
}

// Returns a copy of the pointer, so a reader keeps its list alive and unchanged even after
// publish() swaps in another.
std::shared_ptr<const ModelList> snapshot() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.stateMutex);
    return r.dynamicModels;
}

bool isFetched() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.stateMutex);
    return r.fetched;
}

// The shared list is built before the lock is taken, so only the pointer swap happens under
// stateMutex.
void publish(ModelList models, bool fetched) {
    auto fresh = std::make_shared<const ModelList>(std::move(models));
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.stateMutex);
    r.dynamicModels = std::move(fresh);
    r.fetched = fetched;
}

const ModelList& effective(const std::shared_ptr<const ModelList>& models) {
    return models->empty() ? FALLBACK_MODELS : *models;
}

bool contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

// Matches "x-reasoning" but not "x-non-reasoning", though both contain the word.
bool looksReasoning(const std::string& id) {
    return contains(id, "reasoning") && !contains(id, "non-reasoning");
}

std::string cacheDir() {
    return dataDirectory();
}
std::string cachePath() {
    return joinPath(cacheDir(), "models-cache.json");
}

bool hasId(const ModelList& models, const std::string& id) {
    for (const auto& m : models)
        if (m.id == id) return true;
    return false;
}

// Member `key` of `obj` read as T when present (a wrong kind throws), else `fallback`.
template <typename T>
T member(const json& obj, const char* key, T fallback) {
    return obj.contains(key) ? obj.at(key).get<T>() : fallback;
}

// The value is widened through int64, so a negative count sign-extends: -1 becomes
// 18446744073709551615.
std::uint64_t widened(std::int32_t value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// ---- cache file ------------------------------------------------------------

bool cacheIsFresh() {
    struct stat st {};
    if (::stat(cachePath().c_str(), &st) != 0) return false;
    // Age in seconds from the file's modification time: a file written 24 hours ago (86400) is
    // fresh, one written 26 hours ago (93600) is not. A failed stat, such as for a missing file,
    // counts as stale.
    return std::time(nullptr) - st.st_mtime < kCacheMaxAgeSeconds;
}

// Appends the cache rows to `models`; false when the file is unreadable or
// malformed (rows read before the fault stay).
bool readCache(ModelList& models) {
    std::string text;
    if (!readFile(cachePath(), text)) return false;
    try {
        json rows = parseJsonBounded(text);
        if (!rows.is_array()) return false;
        for (const auto& row : rows) {
            if (!row.is_object()) return false;
            ModelConfig m;
            // A field of the wrong kind makes get throw, which the catch below turns into false; a
            // row without an id is dropped but does not fail the read.
            m.id = member<std::string>(row, "id", "");
            m.context_window = widened(member<std::int32_t>(row, "context_window", 131072));
            m.max_tokens = widened(member<std::int32_t>(row, "max_tokens", 65536));
            m.reasoning = member<bool>(row, "reasoning", false);
            m.responses_api = member<bool>(row, "responses_api", false);
            m.type = member<std::string>(row, "type", "chat");
            if (!m.id.empty()) models.push_back(std::move(m));
        }
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

void writeCache(const ModelList& models) {
    json rows = json::array();
    // Keys are written under the names readCache reads, so a written cache reads back as the same
    // rows.
    for (const auto& m : models)
        rows.push_back({{"id", m.id},
                        {"context_window", m.context_window},
                        {"max_tokens", m.max_tokens},
                        {"reasoning", m.reasoning},
                        {"responses_api", m.responses_api},
                        {"type", m.type}});
    std::string error;
    // Failures are only logged and the cache file is left as it was; the caller still publishes
    // the list.
    if (!ensureDataDir()) {
        spdlog::warn("ModelRegistry: cannot create {} for the model cache", cacheDir());
    } else if (!writeFileAtomic(cachePath(), dumpJson(rows, 2), 0644, &error)) {
        spdlog::warn("ModelRegistry: cannot write the model cache: {}", error);
    }
}

// ---- API -------------------------------------------------------------------

// The message of an {"error": ...} reply: the string itself, or the object's
// "message", else "unknown".
std::string apiErrorMessage(const json& error) {
    // A "message" that is not a string throws from get, for the caller's catch.
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object())
        return error.contains("message") ? error.at("message").get<std::string>() : "unknown";
    return "unknown";
}

// Appends the models of one model-list reply to `models`.
void parseModelsFromApi(const std::string& body, const std::string& modelType, const std::string& apiKey,
                        ModelList& models) {
    try {
        json reply = parseJsonBounded(body);
        const json* entries = nullptr;
        // Accepted shapes: an object with "error" (logged, nothing added), an object with a "data"
        // or else a "models" array, or a bare array; anything else adds nothing.
        if (reply.is_object()) {
            if (reply.contains("error")) {
                spdlog::warn("ModelRegistry: API error for {}: {}", modelType,
                             maskSecret(sanitizeUtf8(apiErrorMessage(reply.at("error"))), apiKey));
                return;
            }
            if (reply.contains("data") && reply.at("data").is_array()) {
                entries = &reply.at("data");
            } else if (reply.contains("models") && reply.at("models").is_array()) {
                entries = &reply.at("models");
            }
        } else if (reply.is_array()) {
            entries = &reply;
        }
        if (!entries) return;

        int added = 0;
        for (const auto& entry : *entries) {
            // Stops at the first non-object entry; the entries appended before it stay in
            // `models`.
            if (!entry.is_object()) {
                spdlog::warn("ModelRegistry: Failed to parse {} response: {}", modelType,
                             "a model entry is not an object");
                return;
            }
            ModelConfig m;
            m.id = member<std::string>(entry, "id", "");
            // Ids already present, from an earlier endpoint or from the starting list, are
            // skipped, so the first source to list an id sets its type and limits.
            if (m.id.empty() || hasId(models, m.id)) continue;
            m.context_window = widened(member<std::int32_t>(entry, "context_window", 131072));
            // Output limit precedence: "max_output_tokens", then "max_tokens", then a default from
            // the id. The default checks only for the word, so "x-non-reasoning" gets 81920 here
            // while looksReasoning() leaves its reasoning flag false.
            if (entry.contains("max_output_tokens")) {
                m.max_tokens = widened(entry.at("max_output_tokens").get<std::int32_t>());
            } else if (entry.contains("max_tokens")) {
                m.max_tokens = widened(entry.at("max_tokens").get<std::int32_t>());
            } else {
                m.max_tokens = contains(m.id, "reasoning") ? 81920 : 65536;
            }
            m.reasoning = member<bool>(entry, "reasoning", looksReasoning(m.id));
            m.responses_api = member<bool>(entry, "responses_api", contains(m.id, "multi-agent"));
            m.type = modelType;
            // Generation models get both limits zeroed, overriding any value read above.
            if (modelType == "image_gen" || modelType == "video_gen") {
                m.context_window = 0;
                m.max_tokens = 0;
            }
            models.push_back(std::move(m));
            ++added;
        }
        spdlog::info("ModelRegistry: Parsed {} new models from {} endpoint (total: {})", added, modelType,
                     models.size());
    } catch (const json::exception& e) {
        spdlog::warn("ModelRegistry: Failed to parse {} response: {}", modelType, e.what());
    }
}

// One fetch; the caller holds fetchMutex. `models` is the list the fetch
// starts from and builds on; it is swapped in when the fetch ends.
void fetchLocked(const std::string& apiKey, ModelList models) {
    // On a fresh cache the starting list is dropped and the cache rows replace it; only a fully
    // read, non-empty cache ends the fetch here, otherwise the fetch goes on with whatever rows
    // were read.
    if (cacheIsFresh()) {
        models.clear();
        bool complete = readCache(models);
        if (complete && !models.empty()) {
            spdlog::debug("ModelRegistry: Loaded {} models from cache", models.size());
            publish(std::move(models), true);
            return;
        }
    }
    // Publishing with fetched=false lets a later fetchFromApi call with a key try again.
    if (apiKey.empty()) {
        publish(std::move(models), false);
        return;
    }

    spdlog::info("ModelRegistry: Fetching models from xAI API...");
    // Queried in this order, and duplicate ids are skipped, so an id that "/v1/models" also lists
    // keeps the type given by an earlier endpoint.
    static const struct {
        const char* path;
        const char* type;
    } endpoints[] = {
        {"/v1/language-models", "chat"},
        {"/v1/image-generation-models", "image_gen"},
        {"/v1/video-generation-models", "video_gen"},
        {"/v1/models", "chat"},
    };
    for (const auto& endpoint : endpoints) {
        HttpRequest request;
        request.url = xaiUrl(endpoint.path);
        request.timeoutSeconds = kListTimeoutSeconds;
        request.maxBodyBytes = kListMaxBodyBytes;
        request.reuseConnection = true;
        addBearer(request.headers, apiKey);
        HttpResult reply = httpRequest(request);
        // A failed transfer or an empty body skips this endpoint only; the remaining endpoints are
        // still tried.
        if (!reply.transferred()) {
            spdlog::debug("ModelRegistry: {} list not fetched: {}", endpoint.type, reply.error);
            continue;
        }
        if (reply.body.empty()) continue;
        // For a non-2xx reply the detail is the JSON error message when there is one, else the
        // first 200 bytes of the body; the API key is masked before logging.
        if (reply.status < 200 || reply.status >= 300) {
            json body = parseJsonBoundedOrDiscarded(reply.body);
            std::string detail;
            try {
                if (body.is_object() && body.contains("error")) detail = apiErrorMessage(body.at("error"));
            } catch (const json::exception&) {
            }
            if (detail.empty()) detail = utf8Truncate(sanitizeUtf8(reply.body), kDetailLimit);
            spdlog::warn("ModelRegistry: API error for {}: HTTP {}: {}", endpoint.type, reply.status,
                         maskSecret(sanitizeUtf8(detail), apiKey));
            continue;
        }
        parseModelsFromApi(reply.body, endpoint.type, apiKey, models);
    }

    // An empty result is still marked fetched, so this process does not query again and readers
    // see the built-in table; no cache file is written.
    if (models.empty()) {
        spdlog::debug("ModelRegistry: API returned no models, using fallback list");
        publish(std::move(models), true);
        return;
    }
    writeCache(models);
    std::size_t count = models.size();
    publish(std::move(models), true);
    spdlog::info("ModelRegistry: Fetched {} models from API", count);
}

}  // namespace

// Reads the snapshot first, so a fetched entry overrides a built-in one of the same id. Example:
// an unknown "x-reasoning" id gets a 131072 window, reasoning true, 81920 output tokens and the
// chat type.
ModelConfig ModelRegistry::get(const std::string& id) {
    auto models = snapshot();
    for (const auto& m : *models)
        if (m.id == id) return m;
    for (const auto& m : FALLBACK_MODELS)
        if (m.id == id) return m;
    ModelConfig made;
    made.id = id;
    made.context_window = 131072;
    made.reasoning = looksReasoning(id);
    made.max_tokens = made.reasoning ? 81920 : 65536;
    made.responses_api = contains(id, "multi-agent");
    made.type = "chat";
    return made;
}

// Returns a copy of the effective list, taken from one snapshot.
std::vector<ModelConfig> ModelRegistry::listAll() {
    auto models = snapshot();
    return effective(models);
}

std::vector<std::string> ModelRegistry::listIds() {
    auto models = snapshot();
    std::vector<std::string> ids;
    for (const auto& m : effective(models)) ids.push_back(m.id);
    return ids;
}

std::string ModelRegistry::listModelsJson() {
    auto models = snapshot();
    json list = json::array();
    // Keys in ascending order; max_tokens is written as "max_output_tokens", the name
    // parseModelsFromApi reads first.
    for (const auto& m : effective(models))
        list.push_back({{"context_window", m.context_window},
                        {"id", m.id},
                        {"max_output_tokens", m.max_tokens},
                        {"reasoning", m.reasoning},
                        {"responses_api", m.responses_api},
                        {"type", m.type}});
    return dumpJson(list, 2);
}

void ModelRegistry::fetchFromApi(const std::string& apiKey) {
    std::lock_guard<std::mutex> lock(registry().fetchMutex);
    // Checked after taking fetchMutex, so a caller that waited behind a running fetch returns once
    // that fetch has marked the list fetched.
    if (isFetched()) return;
    // Starts from a copy of the published list, so entries already present are kept and not
    // duplicated.
    fetchLocked(apiKey, *snapshot());
}

void ModelRegistry::refreshModels(const std::string& apiKey) {
    if (apiKey.empty()) return;
    std::lock_guard<std::mutex> lock(registry().fetchMutex);
    ::unlink(cachePath().c_str());
    fetchLocked(apiKey, {});
}

void ModelRegistry::resetForTesting() {
    std::lock_guard<std::mutex> lock(registry().fetchMutex);
    // Taking fetchMutex keeps the reset from landing in the middle of a running fetch.
    publish({}, false);
}

}  // namespace kelvox
