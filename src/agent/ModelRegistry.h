#pragma once
// The process-wide list of xAI models and the few settings of each that the
// agent needs. Until a list is fetched (from the model-list endpoints, or from
// ~/.kelvox/models-cache.json while it is under 25 hours old) a built-in table
// of four models stands in; a lookup by id never fails.
//
// Thread-safety: every function may be called from any thread. A fetch or
// refresh builds the new list aside and swaps it in, so readers see either the
// old list or the new one, never a half-built one; fetches and refreshes are
// serialised among themselves. Readers get copies. Nothing throws: network
// and file failures are logged and leave the built-in table in effect.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvox {

struct ModelConfig {
    std::string id;
    std::uint64_t context_window = 0;
    std::uint64_t max_tokens = 0;  // output tokens the agent requests
    bool reasoning = false;
    bool responses_api = false;  // driven through the responses API
    std::string type;            // "chat", "image_gen" or "video_gen"
};

class ModelRegistry {
public:
    // The model of that id from the fetched list, else the built-in table,
    // else a record made up from the words in the id.
    static ModelConfig get(const std::string& id);
    // The effective list (the fetched one when it has rows, else the built-in table).
    static std::vector<ModelConfig> listAll();
    static std::vector<std::string> listIds();
    // The effective list as pretty-printed JSON (output limit as "max_output_tokens").
    static std::string listModelsJson();
    // Fills the list once per process: from a fresh cache file, else (with a
    // non-empty key) from the API. Does nothing once a fetch has completed.
    static void fetchFromApi(const std::string& apiKey);
    // With a non-empty key: deletes the cache file and fetches from the API
    // again; the old list stays visible until the new one is swapped in.
    static void refreshModels(const std::string& apiKey);

    // Tests only: back to the state at process start.
    static void resetForTesting();
};

}  // namespace kelvox
