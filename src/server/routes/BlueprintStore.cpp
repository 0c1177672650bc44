/*
 * Stores agent blueprints as one JSON file each in the blueprints folder and answers list, read,
 * save and remove requests straight from that folder. Every write takes one process-wide lock. The
 * writer first makes sure the folder exists, then replaces the file atomically. Reads go through
 * readObject, which gives a discarded value for anything but an object or null. listBlueprints
 * also drops files whose known members have the wrong type, and the id of each entry is always
 * taken from the file name, never from the file's content. The default blueprint is written from a
 * built-in template when it is missing, either at seeding or at listing time.
 */
#include "server/routes/BlueprintStore.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include "agent/SystemPrompt.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/TimeUtil.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// A function-local static, built on first use, so writeDefaultBlueprint, saveBlueprint and
// removeBlueprint all share one mutex.
std::mutex& writersMutex() {
    static std::mutex m;  // serialises every blueprint write of this process
    return m;
}

// No time stamps here; writeDefaultLocked adds them, so each write of the default gets the current
// seconds.
json defaultTemplate() {
    return {
        {"name", "Default Coding Agent"},
        {"description",
         "The stock Kelvox agent \u2014 full tool access, autonomous, coding-focused. Reset target for the "
         "System page."},
        {"prompt", DEFAULT_SYSTEM_PROMPT},
        {"nodes", json::array()},
        {"edges", json::array()},
        {"mermaid_src", ""},
        {"tools", json::array()},
        {"model_assignments", json::object()},
        {"is_default", true}};
}

// symlink_status is used, so a link counts as present even when its target is gone. A status error
// reads as absent, because a status of type none is not known.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Caller holds writersMutex.
bool writeBlueprintFile(const std::string& path, const json& blueprint, std::string* error) {
    // The folder is created with mode 0700 before every write, so a removed folder is made again;
    // the file itself gets 0644.
    if (!ensureDataDir() || !ensureDirectory(blueprintsDir(), 0700)) {
        setError(error, "cannot create " + blueprintsDir());
        return false;
    }
    std::string why;
    // The write is atomic, so a reader sees either the old file or the new one, indented by 2.
    if (writeFileAtomic(path, dumpJson(blueprint, 2), 0644, &why)) return true;
    setError(error, "cannot write " + path + ": " + why);
    return false;
}

// Caller holds writersMutex.
bool writeDefaultLocked(std::string* error) {
    json blueprint = defaultTemplate();
    // Both stamps come from the current time, so a reset default always counts as new for the list
    // order.
    blueprint["updated_at"] = unixSeconds();
    blueprint["created_at"] = unixSeconds();
    return writeBlueprintFile(blueprintPath("default"), blueprint, error);
}

// The parsed file: an object (null read as an empty object); discarded when
// it cannot be read or holds anything else.
json readObject(const std::string& path, bool& missing) {
    std::string text;
    missing = false;
    if (!readFile(path, text)) {
        // A file that exists but cannot be read leaves `missing` false, so readBlueprint answers
        // Damaged; only an absent file gives Missing.
        missing = !exists(path);
        return json(json::value_t::discarded);
    }
    json value = parseJsonBoundedOrDiscarded(text);
    // A file holding null reads as an empty object, so readBlueprint then answers with the id
    // alone.
    if (value.is_null()) return json::object();
    if (!value.is_object()) return json(json::value_t::discarded);
    return value;
}

// A listed blueprint keeps the member types the routes write.
bool wellTyped(const json& blueprint) {
    // Only members that are present are checked, and nodes, edges, tools and model_assignments are
    // not checked at all.
    for (const char* key : {"name", "description", "prompt", "mermaid_src"})
        if (blueprint.contains(key) && !blueprint[key].is_string()) return false;
    if (blueprint.contains("is_default") && !blueprint["is_default"].is_boolean()) return false;
    // Both stamps must be numbers so that updatedAt's get<double> cannot throw inside the sort.
    for (const char* key : {"created_at", "updated_at"})
        if (blueprint.contains(key) && !blueprint[key].is_number()) return false;
    return true;
}

double updatedAt(const json& blueprint) {
    // A blueprint without updated_at counts as 0 and so sorts after every stamped one.
    return blueprint.contains("updated_at") ? blueprint["updated_at"].get<double>() : 0.0;
}

}  // namespace

std::string blueprintsDir() {
    return joinPath(dataDirectory(), "blueprints");
}

bool isUsableBlueprintId(const std::string& id) {
    // Without "/" the path stays directly in the blueprints folder; the NUL check keeps the file
    // name from being cut short.
    return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

std::string blueprintPath(const std::string& id) {
    return joinPath(blueprintsDir(), id + ".json");
}

bool writeDefaultBlueprint(std::string* error) {
    // Any exception while locking or writing becomes false with its message, so callers never see
    // an exception.
    try {
        std::lock_guard<std::mutex> lock(writersMutex());
        return writeDefaultLocked(error);
    } catch (const std::exception& e) {
        setError(error, e.what());
        return false;
    }
}

void seedDefaultsOnceIfMissing() {
    static std::mutex seededMutex;
    // Keyed by folder path, so a different data directory is seeded again. The path is inserted
    // before the attempt, so a failed seed is not retried for that folder in this process.
    static std::set<std::string> seeded;  // blueprints folders already seeded; guarded by seededMutex
    try {
        std::lock_guard<std::mutex> lock(seededMutex);
        if (!seeded.insert(blueprintsDir()).second) return;
        const std::string path = blueprintPath("default");
        // The existence check runs without writersMutex; writeDefaultBlueprint takes that lock
        // itself.
        if (exists(path)) return;
        std::string error;
        if (writeDefaultBlueprint(&error))
            spdlog::info("Seeded default blueprint at {}", path);
        else
            spdlog::warn("Failed to seed default blueprint: {}", error);
    } catch (const std::exception& e) {
        spdlog::warn("seedDefaultsOnceIfMissing: {}", e.what());
    }
}

json listBlueprints() {
    // The result is not checked; when the write fails, the list simply has no default entry.
    if (!exists(blueprintPath("default"))) writeDefaultBlueprint();
    std::vector<json> found;
    std::error_code ec;
    // An error opening or stepping through the folder ends the loop and keeps what was found so
    // far; a missing folder gives an empty list.
    for (fs::directory_iterator it(blueprintsDir(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (file.extension() != ".json") continue;
        bool missing = false;
        json blueprint = readObject(file.string(), missing);
        if (blueprint.is_discarded() || !wellTyped(blueprint)) continue;
        // The id always comes from the file name, replacing any "id" member stored in the file.
        blueprint["id"] = file.stem().string();
        found.push_back(std::move(blueprint));
    }
    std::sort(found.begin(), found.end(), [](const json& a, const json& b) {
        const std::string& idA = a["id"].get_ref<const std::string&>();
        const std::string& idB = b["id"].get_ref<const std::string&>();
        // Default first, then newer updated_at, then id ascending. For example, default(10),
        // b(30), a(30), c(20) sorts as default, a, b, c.
        if ((idA == "default") != (idB == "default")) return idA == "default";
        const double timeA = updatedAt(a), timeB = updatedAt(b);
        if (timeA != timeB) return timeA > timeB;
        return idA < idB;
    });
    // The vector becomes a JSON array, which is [] for an empty folder.
    return json(std::move(found));
}

BlueprintRead readBlueprint(const std::string& id, json& blueprint) {
    // An unusable id is answered Missing without touching the disk.
    if (!isUsableBlueprintId(id)) return BlueprintRead::Missing;
    bool missing = false;
    blueprint = readObject(blueprintPath(id), missing);
    if (missing) return BlueprintRead::Missing;
    if (blueprint.is_discarded()) return BlueprintRead::Damaged;
    blueprint["id"] = id;
    return BlueprintRead::Found;
}

bool saveBlueprint(const std::string& givenId, const json& body, json& saved, std::string* error) {
    auto member = [&body](const char* key, json fallback) {
        // A member that is present but null takes the fallback, so {"name": null} is stored as
        // "Untitled".
        return body.contains(key) && !body[key].is_null() ? body[key] : std::move(fallback);
    };
    const std::int64_t now = unixSeconds();
    std::string id = givenId;
    if (id.empty()) {
        const std::string name = jsonString(body, "name");
        // With now = 500 and a name hash giving 42 after % 10000, the made-up id is "bp_500_42".
        id = "bp_" + std::to_string(now) + "_" + std::to_string(std::hash<std::string>{}(name) % 10000);
    }
    if (!isUsableBlueprintId(id)) {
        setError(error, "invalid id");
        return false;
    }
    // Time stamps in the body are ignored: both start at now, and created_at may be replaced below
    // from an existing file.
    json blueprint = {{"name", member("name", "Untitled")},
                      {"description", member("description", "")},
                      {"prompt", member("prompt", "")},
                      {"nodes", member("nodes", json::array())},
                      {"edges", member("edges", json::array())},
                      {"mermaid_src", member("mermaid_src", "")},
                      {"tools", member("tools", json::array())},
                      {"model_assignments", member("model_assignments", json::object())},
                      {"is_default", member("is_default", false)},
                      {"updated_at", now},
                      {"created_at", now}};

    // The lock is held from choosing the id to writing the file, so two new saves in this process
    // cannot both pick the same free name.
    std::lock_guard<std::mutex> lock(writersMutex());
    // A made-up id names a new blueprint: two saves of one name within a
    // second must not land on the same file.
    if (givenId.empty()) {
        const std::string base = id;
        // If bp_500_42 exists, the next tries are bp_500_42_2, then bp_500_42_3, until a name is
        // free.
        for (int n = 2; exists(blueprintPath(id)); ++n) id = base + "_" + std::to_string(n);
    }
    // Only a given id keeps its created_at; a made-up id never points at an existing file after
    // the loop above.
    if (!givenId.empty()) {
        bool missing = false;
        const json old = readObject(blueprintPath(id), missing);
        if (old.is_object() && old.contains("created_at")) {
            const json& created = old["created_at"];
            if (created.is_number_integer()) blueprint["created_at"] = created.get<std::int64_t>();
            // A fraction is cut off; a value no time can have is replaced.
            if (created.is_number_float() && std::abs(created.get<double>()) < 9.0e18)
                blueprint["created_at"] = static_cast<std::int64_t>(created.get<double>());
        }
    }
    // When the write fails, `saved` is left untouched.
    if (!writeBlueprintFile(blueprintPath(id), blueprint, error)) return false;
    // The id is added after writing, so it never appears in the file.
    blueprint["id"] = id;
    saved = std::move(blueprint);
    return true;
}

BlueprintRemoval removeBlueprint(const std::string& id, std::string* error) {
    if (!isUsableBlueprintId(id)) return BlueprintRemoval::Missing;
    // The lock keeps a removal from interleaving with a save of the same id in this process.
    std::lock_guard<std::mutex> lock(writersMutex());
    const std::string path = blueprintPath(id);
    if (!exists(path)) return BlueprintRemoval::Missing;
    std::error_code ec;
    // fs::remove returns false with no error code when nothing was removed, and the message then
    // has no ": reason" suffix.
    if (fs::remove(path, ec)) return BlueprintRemoval::Removed;
    setError(error, "cannot delete " + path + (ec ? ": " + ec.message() : std::string()));
    return BlueprintRemoval::Failed;
}

}  // namespace kelvox
