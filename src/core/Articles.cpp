/*
 * Writes and reads rows of the articles table through the shared Database: a timestamp helper, an
 * insert with every value bound, and a tag decoder for fetched rows.
 */
#include "core/Articles.h"

#include <chrono>

#include "core/Database.h"
#include "core/Json.h"

namespace kelvox {

std::string articleNowMillis() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

void insertArticle(const NewArticle& a, const std::string& nowMillis) {
    // ?6 appears twice, so created_at and updated_at take the same bound nowMillis.
    Database::instance().execute(
        "INSERT INTO articles (id, title, content, summary, tags, created_at, updated_at, created_by, "
        "source_session) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8)",
        {a.id, a.title, a.content, a.summary, a.tags, nowMillis, a.createdBy, a.sourceSession});
}

void parseArticleTags(json& row) {
    auto it = row.find("tags");
    // A row without tags, or whose tags are not a string, is left alone.
    if (it == row.end() || !it->is_string()) return;
    json parsed = parseJsonBoundedOrDiscarded(it->get<std::string>());
    if (!parsed.is_discarded()) *it = std::move(parsed);
}

}  // namespace kelvox
