#pragma once
// Agent blueprints: saved agent designs (name, description, system prompt,
// flow nodes and edges, diagram source, tools, model per step), one JSON file
// "<id>.json" each in blueprintsDir(), indented by 2. The id is the file name
// without ".json" and is not stored in the file; replies add it as "id".
//
// The store keeps nothing in memory: every call works on the folder as it is.
// Writers of this process are serialised by one lock, and every file is
// written atomically, so a reader never sees half a blueprint. Failures are
// reported in the results; nothing here throws for a missing or damaged file.
#include <string>

#include "core/JsonFwd.h"

namespace kelvox {

// dataDirectory()/blueprints; creates nothing.
std::string blueprintsDir();

// True for an id that names a file directly in the folder: not empty, no "/"
// and no NUL byte.
bool isUsableBlueprintId(const std::string& id);
// blueprintsDir()/<id>.json.
std::string blueprintPath(const std::string& id);

// Writes default.json from the built-in template with fresh created_at and
// updated_at, replacing any file. False with the reason when it cannot.
bool writeDefaultBlueprint(std::string* error = nullptr);

// Writes the default blueprint when default.json is missing, once per
// process for each blueprints folder; the outcome goes to the process log.
void seedDefaultsOnceIfMissing();

// Every readable blueprint with its "id", the default one first, then the
// newest "updated_at" first (ties by id). Writes the default blueprint first
// when it is missing. Files that do not hold a blueprint (not JSON, not an
// object, a member of the wrong type, a time stamp that is not a number) are
// left out.
json listBlueprints();

enum class BlueprintRead { Found, Missing, Damaged };
// The blueprint of `id` with its "id" added (a file holding null gives the id
// alone); Damaged when the file is not JSON or neither an object nor null.
BlueprintRead readBlueprint(const std::string& id, json& blueprint);

// Saves a blueprint built from `body` (an object whose members have been
// checked by the caller): the stored members with their defaults, created_at
// kept from an existing file of a given id, updated_at now. An empty id makes
// "bp_<seconds>_<0..9999 from the name>". On success `saved` is the stored
// object with its "id"; false with the reason otherwise.
bool saveBlueprint(const std::string& id, const json& body, json& saved, std::string* error = nullptr);

enum class BlueprintRemoval { Removed, Missing, Failed };
BlueprintRemoval removeBlueprint(const std::string& id, std::string* error = nullptr);

}  // namespace kelvox
