/*
 * Reads and rewrites the single settings object in the data folder. Readers get an empty object on
 * any failure. Writers hold the file lock across load, change and atomic write, so concurrent
 * updates cannot drop each other's keys.
 */
#include "core/ServeSettings.h"

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"

namespace kelvox {

namespace {

}  // namespace

std::string serveSettingsFilePath() {
    return dataFilePath("settings.json");
}

json loadServeSettingsJson() {
    std::string text;
    if (!readFile(serveSettingsFilePath(), text)) return json::object();
    // A file that parses but is not an object, such as an array, counts as empty.
    json value = parseJsonOrDiscarded(text);
    if (!value.is_object()) return json::object();
    return value;
}

bool updateServeSettingsJson(const std::function<bool(json&)>& change, std::string* error) {
    if (!ensureDataDir()) {
        setError(error, "cannot create the data folder " + dataDirectory());
        return false;
    }
    const std::string path = serveSettingsFilePath();
    // The lock is held until return, which covers the load, the caller's change and the write.
    FileLock lock(path);
    json settings = loadServeSettingsJson();
    if (!change(settings)) return true;
    std::string text;
    try {
        // nlohmann's dump throws when a string is not valid UTF-8. That is caught below before
        // anything is written.
        text = settings.dump(2);
    } catch (const json::exception&) {
        setError(error, "a setting is not valid UTF-8 text");
        return false;
    }
    return writeFileAtomic(path, text, 0600, error);
}

}  // namespace kelvox
