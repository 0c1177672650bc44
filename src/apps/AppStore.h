#pragma once
// App records and app files in the main database (tables apps and app_files),
// shared by the app routes and the agent's app tools.
//
// Slugs name an app in its address (/apps/<slug>/) and its database file; a
// computed slug is lowered, hyphenated and cut at 128 characters, and a slug
// already taken gets a numeric suffix, tried until a free one is found. Every
// value reaches SQL as a bound parameter.
//
// Stateless apart from the id counter; any thread may call. Failures throw:
// std::invalid_argument for input the caller should answer as the client's
// fault (its message is the reply text), std::runtime_error for database
// failures (the main database's "SQL ..." texts).
#include <cstdint>
#include <optional>
#include <string>

#include "core/JsonFwd.h"

namespace kelvox::apps {

// Microseconds since the epoch, "-", and a per-process counter.
std::string generateId();

// The slug computed from a name (letters and digits lowered, blanks, '-' and
// '_' as one '-', everything else dropped, no '-' at either end, at most 128
// characters); "app-<epoch ms>" when nothing is left.
std::string slugFromName(const std::string& name);
// `text` with &, <, >, " and ' written as entities.
std::string htmlEscape(const std::string& text);
// The first page of a new app: loads the client script; the name is escaped.
std::string starterPage(const std::string& name, const std::string& slug);
// The content type for a file name by its extension (case-sensitive);
// "text/plain" for any other.
std::string defaultMimeType(const std::string& filename);
// "type/subtype" with optional "; parameters", printable ASCII only.
bool isValidMimeType(const std::string& mime);

struct NewApp {
    std::string name;  // required
    std::string description;
    std::string slug;  // empty: computed from the name; else must be a valid app slug
    std::string html;  // empty: the starter page
    std::string createdBy;
};
struct CreatedApp {
    std::string id;
    std::string slug;
};
// Stores the app, mints its token (a failure there is logged, not fatal) and
// writes index.html. invalid_argument "name required" / "invalid slug".
CreatedApp createApp(const NewApp& app);

// Deletes the app found by id or slug: its file and usage rows, its row, then
// closes its database and removes the database files. False when no app matched.
bool deleteApp(const std::string& idOrSlug);

// Creates or replaces one file of the app (the file keeps its id) and touches
// the app's updated_at. No `mime`: defaultMimeType(filename). An app id
// without a row fails in the insert (foreign key).
void writeAppFile(const std::string& appId, const std::string& filename, const std::string& content,
                  const std::optional<std::string>& mime);
// {id, filename, mime_type, size, updated_at} rows in byte order of the name.
json listAppFiles(const std::string& appId);

}  // namespace kelvox::apps
