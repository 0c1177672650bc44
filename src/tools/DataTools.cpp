// The knowledge-base and database tools: db_query (read-only statements on
// the main database), save_article and search_articles. Headless runs leave
// the database closed; every statement then fails and the tools answer with
// the error result.
#include <vector>

#include "core/Articles.h"
#include "core/Database.h"
#include "core/Json.h"
#include "tools/ToolSupport.h"

namespace kelvox {

// Non-string "params" values are bound as their JSON text, so 5 becomes "5" and true becomes
// "true". "count" is taken before the rows are moved into the result. "truncated" appears only
// when queryReadOnly reports that it cut the rows.
std::string toolDbQuery(ToolExecutor&, const json& args) {
    const std::string sql = getStringArg(args, "sql");
    if (sql.empty()) return R"({"error": "sql required"})";
    std::vector<std::string> params;
    if (args.is_object()) {
        auto it = args.find("params");
        if (it != args.end() && it->is_array())
            for (const auto& p : *it) params.push_back(p.is_string() ? p.get<std::string>() : dumpJson(p));
    }
    bool truncated = false;
    json rows = Database::instance().queryReadOnly(sql, params, &truncated);
    const auto count = rows.size();
    json result{{"rows", std::move(rows)}, {"count", count}};
    if (truncated) result["truncated"] = true;
    return toolResult(result);
}

std::string toolSaveArticle(ToolExecutor& ex, const json& args) {
    NewArticle article;
    article.title = getStringArg(args, "title");
    if (article.title.empty()) return R"({"error": "title required"})";
    article.content = getStringArg(args, "content");
    article.summary = getStringArg(args, "summary");
    // "tags" is stored as the JSON text of whatever value was given, array or not.
    if (args.is_object() && args.contains("tags")) article.tags = dumpJson(args.at("tags"));
    const std::string now = articleNowMillis();
    // The id is the creation time in milliseconds, a dash and a UUID. The same `now` is passed to
    // insertArticle as the article's time.
    article.id = now + "-" + generateUuid();
    article.createdBy = "agent";
    article.sourceSession = ex.sessionId;
    insertArticle(article, now);
    return toolResult({{"status", "ok"},
                       {"id", article.id},
                       {"message", "Article saved to Knowledge Base: " + article.title}});
}

std::string toolSearchArticles(ToolExecutor&, const json& args) {
    const std::string query = getStringArg(args, "query");
    // The limit is bound as text and defaults to 10.
    const std::string limit = std::to_string(getIntArg(args, "limit", 10));
    // With no query, the newest articles by updated_at are listed. Otherwise ?1 is bound once and
    // used three times, for a substring match on title, content or summary.
    json rows =
        query.empty()
            ? Database::instance().query(
                  "SELECT id, title, summary, tags, created_at FROM articles ORDER BY updated_at DESC "
                  "LIMIT ?1",
                  {limit})
            : Database::instance().query(
                  "SELECT id, title, summary, tags, created_at FROM articles WHERE title LIKE ?1 OR "
                  "content LIKE ?1 OR summary LIKE ?1 ORDER BY updated_at DESC LIMIT ?2",
                  {"%" + query + "%", limit});
    for (json& row : rows) parseArticleTags(row);
    const auto count = rows.size();
    return toolResult({{"articles", std::move(rows)}, {"count", count}});
}

}  // namespace kelvox
