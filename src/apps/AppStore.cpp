/*
 * Builds and stores app records: ids, slugs derived from names, the starter page, content types,
 * and the rows of apps and app_files. createApp validates its input, picks a free slug by probing
 * and retrying on a unique-slug failure, inserts the app, mints its token, then writes index.html.
 * deleteApp removes the child rows before the app row, then the app's own database. writeAppFile
 * keeps one row per app and file name. The only shared state is the atomic id counter.
 */
#include "apps/AppStore.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "apps/AppDatabase.h"
#include "apps/AppTokens.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/Paths.h"
#include "core/TimeUtil.h"

namespace kelvox::apps {

namespace {

// Longest slug; both slugFromName and withSuffix cut to it.
constexpr std::size_t kMaxSlug = 128;
// Each candidate uses up an attempt whether it was taken or failed on insert; after all 200
// createApp throws.
constexpr int kSlugAttempts = 200;

// Per-process sequence appended to ids, so two ids made in the same microsecond, on any thread,
// still differ.
std::atomic<std::uint64_t> gIdCounter{0};

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool slugTaken(const std::string& slug) {
    return !Database::instance().queryOne("SELECT id FROM apps WHERE slug = ?1", {slug}).is_null();
}

// `base` with "-<suffix>", cut so that the whole stays a valid length.
std::string withSuffix(const std::string& base, std::int64_t suffix) {
    const std::string tail = "-" + std::to_string(suffix);
    // A 128-character base with suffix 4321 gets the tail "-4321" (5 characters), keeps 123
    // characters of the base and totals 128; a short base is kept whole.
    return base.substr(0, std::min(base.size(), kMaxSlug - tail.size())) + tail;
}

}  // namespace

std::string generateId() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // fetch_add returns the old value, so the first id of a process ends in "-0".
    return std::to_string(micros) + "-" + std::to_string(gIdCounter.fetch_add(1));
}

std::string slugFromName(const std::string& name) {
    std::string slug;
    for (char c : name) {
        // Only ASCII letters and digits are kept; bytes of multi-byte UTF-8 characters are
        // dropped, so a name in another script may leave nothing and take the fallback.
        if (isAsciiAlnum(c)) {
            slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (c == ' ' || c == '-' || c == '_') {
            // A run of blanks, '-' or '_' adds a single '-'; other characters add nothing, so
            // "a!b" gives "ab".
            if (slug.empty() || slug.back() != '-') slug += '-';
        }
    }
    // Runs collapse, so at most one leading '-' exists: "  My App__v2!" builds "-my-app-v2" and
    // becomes "my-app-v2".
    if (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
    // The cut comes before trailing hyphens are stripped, since cutting at 128 can leave a '-' at
    // the end.
    if (slug.size() > kMaxSlug) slug.resize(kMaxSlug);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    if (slug.empty()) slug = "app-" + std::to_string(unixMillis());
    return slug;
}

std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is handled once, so the '&' written inside "&lt;" is never escaped
    // again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string starterPage(const std::string& name, const std::string& slug) {
    const std::string shown = htmlEscape(name);
    const std::vector<std::string> lines = {
        "<!DOCTYPE html>",
        "<html lang=\"en\">",
        "<head>",
        "<meta charset=\"UTF-8\">",
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1.0\">",
        "<title>" + shown + "</title>",
        "<script src=\"/apps/" + htmlEscape(slug) + "/_sdk.js\"></script>",
        "<style>",
        "*{margin:0;padding:0;box-sizing:border-box}",
        "body{font-family:system-ui,-apple-system,sans-serif;background:#0a0a14;color:#e2e2e8;min-height:"
        "100vh;"
        "display:flex;flex-direction:column;align-items:center;padding:2rem}",
        ".container{max-width:720px;width:100%;padding:1.5rem}",
        "h1{font-size:1.75rem;margin-bottom:1rem;color:#c4b5fd}",
        "p{color:#a0a0b0;line-height:1.6;margin-bottom:1rem}",
        "a{color:#818cf8}",
        ".card{background:#12121e;border:1px solid #2a2a3a;border-radius:12px;padding:1.5rem;margin:1rem 0}",
        "button{background:#7c3aed;color:#fff;border:none;padding:.625rem "
        "1.25rem;border-radius:8px;cursor:pointer;"
        "font-size:.875rem;font-family:inherit}",
        "button:hover{background:#6d28d9}",
        "input,textarea{background:#12121e;border:1px solid #2a2a3a;border-radius:8px;padding:.5rem .75rem;"
        "color:#e2e2e8;font-size:.875rem;width:100%;font-family:inherit}",
        "input:focus,textarea:focus{outline:none;border-color:#7c3aed}",
        "</style>",
        "</head>",
        "<body>",
        "<div class=\"container\">",
        "<h1>" + shown + "</h1>",
        "<div class=\"card\">",
        "<p>Your app is live. Edit the files to build something amazing.</p>",
        "<p style=\"font-size:.8rem;color:#6b6b7b\">Persist data with "
        "<code>window.kelvox.db.execute(sql, params)</code> \xE2\x80\x94 this app has its own SQLite file "
        "sandboxed by kelvox.</p>",
        "</div>",
        "</div>",
        "<script>",
        "// kelvox.db is auto-injected \xE2\x80\x94 example usage:",
        "// await kelvox.db.execute('CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, body TEXT)');",
        "// await kelvox.db.execute('INSERT INTO notes(body) VALUES(?1)', ['hello']);",
        "// const {rows} = await kelvox.db.query('SELECT * FROM notes');",
        "</script>",
        "</body>",
        "</html>",
    };
    // Lines are joined with '\n'; no newline ends the page.
    std::string page;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) page += '\n';
        page += lines[i];
    }
    return page;
}

std::string defaultMimeType(const std::string& filename) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".css", "text/css"},          {".js", "application/javascript"},
        {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".xml", "application/xml"},
        {".txt", "text/plain"},        {".md", "text/markdown"},
    };
    // The extension runs from the last '.', so "a.tar.gz" gives ".gz" and a name without a dot is
    // plain text; matching is exact, so ".HTML" also falls to "text/plain".
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos) return "text/plain";
    const std::string ext = filename.substr(dot);
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "text/plain";
}

bool isValidMimeType(const std::string& mime) {
    // A length over 255 bytes, or any control or non-ASCII byte anywhere (parameters included),
    // rejects; past this point only the text before the first ';' is checked for tokens.
    if (mime.size() > 255) return false;
    for (char c : mime)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
    const auto isToken = [](char c) {
        return isAsciiAlnum(c) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    };
    const auto slash = mime.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    std::size_t end = mime.find(';');
    if (end == std::string::npos) end = mime.size();
    std::size_t subEnd = end;
    while (subEnd > slash + 1 && mime[subEnd - 1] == ' ') --subEnd;
    if (subEnd == slash + 1) return false;
    // Every character but the first '/' must be a token character, so "a/b/c" and "text /html"
    // fail.
    for (std::size_t i = 0; i < subEnd; ++i)
        if (i != slash && !isToken(mime[i])) return false;
    return true;
}

CreatedApp createApp(const NewApp& app) {
    if (app.name.empty()) throw std::invalid_argument("name required");
    if (!app.slug.empty() && !isValidAppSlug(app.slug)) throw std::invalid_argument("invalid slug");
    const std::string id = generateId();
    const std::int64_t now = unixMillis();
    const std::string nowText = std::to_string(now);
    const std::string base = app.slug.empty() ? slugFromName(app.name) : app.slug;

    std::string slug;
    for (int attempt = 0; attempt < kSlugAttempts && slug.empty(); ++attempt) {
        // Attempt 0 tries the base; attempt n tries suffix now % 10000 + n - 1, so with now ending
        // in 5678 the tries are "base", "base-5678", "base-5679".
        const std::string candidate = attempt == 0 ? base : withSuffix(base, now % 10000 + attempt - 1);
        if (slugTaken(candidate)) continue;
        try {
            Database::instance().execute(
                "INSERT INTO apps (id, name, description, slug, status, created_at, updated_at, created_by) "
                "VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5, ?6)",
                {id, app.name, app.description, candidate, nowText, app.createdBy});
            slug = candidate;
        } catch (const std::runtime_error& e) {
            // Another create took the slug between the test and the insert.
            if (std::string(e.what()).find("apps.slug") == std::string::npos) throw;
        }
    }
    if (slug.empty()) throw std::runtime_error("no free slug for " + base);

    try {
        // A failed mint leaves the app without a token; serving its client script calls
        // ensureForAppId again.
        AppTokens::ensureForAppId(id);
    } catch (const std::exception& e) {
        spdlog::warn("Could not mint agent_token for new app {}: {}", id, e.what());
    }
    const std::string page = app.html.empty() ? starterPage(app.name, slug) : app.html;
    Database::instance().execute(
        "INSERT INTO app_files (id, app_id, filename, content, mime_type, updated_at) "
        "VALUES (?1, ?2, 'index.html', ?3, 'text/html', ?4)",
        {generateId(), id, page, nowText});
    LogBuffer::instance().info("apps", "App created: " + sanitizeUtf8(app.name),
                               {{"id", id}, {"slug", slug}});
    return {id, slug};
}

bool deleteApp(const std::string& idOrSlug) {
    const json row =
        Database::instance().queryOne("SELECT id, slug FROM apps WHERE id = ?1 OR slug = ?1", {idOrSlug});
    if (row.is_null()) return false;
    const std::string id = jsonString(row, "id");
    const std::string slug = jsonString(row, "slug");
    // Files and usage rows go before the apps row they belong to.
    Database::instance().execute("DELETE FROM app_files WHERE app_id = ?1", {id});
    Database::instance().execute("DELETE FROM app_usage WHERE app_id = ?1", {id});
    Database::instance().execute("DELETE FROM apps WHERE id = ?1", {id});
    // The app's own database is keyed by slug, so a row with an empty slug has none to remove.
    if (!slug.empty()) AppDatabase::removeDatabase(slug);
    LogBuffer::instance().info("apps", "App deleted", {{"id", id}, {"slug", slug}});
    return true;
}

void writeAppFile(const std::string& appId, const std::string& filename, const std::string& content,
                  const std::optional<std::string>& mime) {
    // An explicit mime, even an empty one, wins over the extension.
    const std::string type = mime ? *mime : defaultMimeType(filename);
    const std::string now = std::to_string(unixMillis());
    Database& db = Database::instance();
    // An existing row is updated in place and keeps its id; otherwise a new row is inserted.
    const json existing =
        db.queryOne("SELECT id FROM app_files WHERE app_id = ?1 AND filename = ?2", {appId, filename});
    if (existing.is_null()) {
        db.execute(
            "INSERT INTO app_files (id, app_id, filename, content, mime_type, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {generateId(), appId, filename, content, type, now});
    } else {
        db.execute(
            "UPDATE app_files SET content = ?1, mime_type = ?2, updated_at = ?3 WHERE app_id = ?4 AND "
            "filename = ?5",
            {content, type, now, appId, filename});
    }
    // Touched on insert and update alike, so the app's updated_at follows its last file change.
    db.execute("UPDATE apps SET updated_at = ?1 WHERE id = ?2", {now, appId});
    LogBuffer::instance().debug("apps", "File updated: " + sanitizeUtf8(filename), {{"app_id", appId}});
}

json listAppFiles(const std::string& appId) {
    return Database::instance().query(
        "SELECT id, filename, mime_type, length(content) as size, updated_at FROM app_files "
        "WHERE app_id = ?1 ORDER BY filename",
        {appId});
}

}  // namespace kelvox::apps
