#pragma once
// The xAI API key stored once per user in config.json in the data folder
// (dataDirectory() in core/Paths.h).
//
// The file holds one object {"api_key": <key>} printed with two-space
// indentation and no final newline, mode 0600, written atomically. Static
// functions only, no state and no cache: every load reads the file again.
// Neither function throws; failures are logged (never with the key itself).
#include <string>

namespace kelvox {

class ApiKeyStorage {
public:
    ApiKeyStorage() = delete;

    static std::string configPath();
    // Stores `key` exactly as given (the empty text too). Returns false, with
    // the old file left as it was, when the folder cannot be made, the key is
    // not valid UTF-8 or the write fails.
    static bool save(const std::string& key);
    // The stored key, or the empty text when the file is missing, unreadable,
    // not JSON, or has no string member "api_key".
    static std::string load();
};

}  // namespace kelvox
