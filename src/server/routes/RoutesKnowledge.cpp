// The knowledge base: the `articles` table of the main database, listed,
// searched, read, written and (by administrators) deleted over REST.
//
// Every value reaches SQL as a bound parameter; the statements are fixed
// texts. Times are milliseconds since the Unix epoch; tags are stored as the
// compact JSON text of what the client sent and parsed back on the way out.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/Articles.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "server/routes/RequestFields.h"

namespace kelvox {

namespace {

// Each list query starts with this prefix and appends its own WHERE and ORDER clause, so the
// trailing space keeps that clause apart from the table name. The content column is left out here;
// only readArticle returns it.
constexpr const char* kListColumns =
    "SELECT id, title, summary, tags, created_at, updated_at, created_by FROM articles ";

std::atomic<std::uint64_t> idCounter{0};

// Microseconds since the epoch, a hyphen and a per-process counter, so two
// ids made in the same microsecond differ.
std::string generateId() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The counter is shared by all request threads, and fetch_add gives each call its own value.
    // Two calls in the same microsecond therefore get ids such as "…123-7" and "…123-8".
    return std::to_string(micros) + "-" + std::to_string(idCounter.fetch_add(1));
}

// Runs `work`; a database failure (or any other) answers 500 with its text.
template <typename Work>
void answerOrFail(httplib::Response& res, Work&& work) {
    // Lets each handler be written without its own try block, since any exception thrown inside
    // becomes a 500 reply.
    try {
        work();
    } catch (const std::exception& e) {
        sendError(res, 500, e.what());
    }
}

void listArticles(const httplib::Request& req, httplib::Response& res) {
    const std::string q = req.get_param_value("q");
    const std::string tag = req.get_param_value("tag");
    const std::string limitText = req.get_param_value("limit");
    const std::string offsetText = req.get_param_value("offset");
    // A missing limit becomes 50 and a missing offset becomes 0. The same defaults apply when
    // parseLeadingInt yields nothing.
    const int limit = limitText.empty() ? 50 : routes::parseLeadingInt(limitText).value_or(50);
    const int offset = offsetText.empty() ? 0 : routes::parseLeadingInt(offsetText).value_or(0);

    std::string sql = kListColumns;
    std::vector<std::string> params;
    // The search text takes priority: when both q and tag are given, tag is ignored. The one ?1
    // slot binds the same pattern for three columns, so q "cat" matches "%cat%" in title, content
    // or summary.
    if (!q.empty()) {
        sql +=
            "WHERE title LIKE ?1 OR content LIKE ?1 OR summary LIKE ?1 ORDER BY updated_at DESC LIMIT ?2 "
            "OFFSET ?3";
        params = {"%" + q + "%", std::to_string(limit), std::to_string(offset)};
    } else if (!tag.empty()) {
        // Tags are stored as JSON text, so this is a substring match on that text. For example,
        // tag "ai" also matches a stored tag "mail".
        sql += "WHERE tags LIKE ?1 ORDER BY updated_at DESC LIMIT ?2 OFFSET ?3";
        params = {"%" + tag + "%", std::to_string(limit), std::to_string(offset)};
    } else {
        sql += "ORDER BY updated_at DESC LIMIT ?1 OFFSET ?2";
        params = {std::to_string(limit), std::to_string(offset)};
    }
    answerOrFail(res, [&] {
        json rows = Database::instance().query(sql, params);
        for (json& row : rows) parseArticleTags(row);
        // An empty or non-object result gives a total of 0 instead of throwing.
        const json count = Database::instance().queryOne("SELECT COUNT(*) as total FROM articles");
        const std::int64_t total = count.is_object() ? jsonValue<std::int64_t>(count, "total", 0) : 0;
        sendJson(res, {{"articles", std::move(rows)}, {"total", total}});
    });
}

void readArticle(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    answerOrFail(res, [&] {
        // SELECT * returns every column, content included. A null row means no article has this
        // id.
        json row = Database::instance().queryOne("SELECT * FROM articles WHERE id = ?1", {id});
        if (row.is_null()) return sendError(res, 404, "article not found");
        parseArticleTags(row);
        sendJson(res, row);
    });
}

void createArticle(const ServerContext& context, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    const std::string title = body.stringOr("title", "");
    const std::string content = body.stringOr("content", "");
    const std::string summary = body.stringOr("summary", "");
    const std::string sourceSession = body.stringOr("source_session", "");
    // The title is checked before an id is made, so a refused request uses no counter value.
    if (title.empty()) return sendError(res, 400, "title required");

    const std::string id = generateId();
    const std::string now = articleNowMillis();
    // Tags of any JSON type are stored as their compact text. When tags is absent, "[]" is stored.
    const std::string tags = body.raw().contains("tags") ? dumpJson(body.raw().at("tags")) : "[]";
    const std::string user = getRequestUser(req, context.keyManager);
    answerOrFail(res, [&] {
        insertArticle({id, title, content, summary, tags, user, sourceSession}, now);
        LogBuffer::instance().info("knowledge", "Article created: " + title, {{"id", id}});
        sendJson(res, {{"id", id}, {"created", true}});
    });
}

void updateArticle(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const JsonBody body = JsonBody::parse(req);
    // Every member is checked before anything changes; the changes then go
    // in one statement, so an update is applied whole or not at all.
    std::string sets;
    std::vector<std::string> params;
    // Each slot number is the parameter count right after the push. With title and summary given,
    // sets becomes "title = ?1, summary = ?2, ". The trailing ", " is then closed off by the
    // updated_at assignment.
    for (const char* key : {"title", "content", "summary"}) {
        std::optional<std::string> value = body.optString(key);
        if (!value) continue;
        params.push_back(std::move(*value));
        sets += std::string(key) + " = ?" + std::to_string(params.size()) + ", ";
    }
    // Tags are taken whenever the member is present, whatever its JSON type.
    if (body.raw().contains("tags")) {
        params.push_back(dumpJson(body.raw().at("tags")));
        sets += "tags = ?" + std::to_string(params.size()) + ", ";
    }
    answerOrFail(res, [&] {
        // The existence check comes first, so an unknown id gets 404 even when the body changes
        // nothing.
        if (Database::instance().queryOne("SELECT id FROM articles WHERE id = ?1", {id}).is_null())
            return sendError(res, 404, "article not found");
        // An empty change writes nothing and leaves updated_at as it was, yet still answers
        // updated. With two members, the time takes ?3 and the id takes ?4.
        if (!params.empty()) {
            const std::string timeSlot = std::to_string(params.size() + 1);
            const std::string idSlot = std::to_string(params.size() + 2);
            params.push_back(articleNowMillis());
            params.push_back(id);
            Database::instance().execute(
                "UPDATE articles SET " + sets + "updated_at = ?" + timeSlot + " WHERE id = ?" + idSlot,
                params);
        }
        LogBuffer::instance().info("knowledge", "Article updated", {{"id", id}});
        sendJson(res, {{"updated", true}});
    });
}

void deleteArticle(const ServerContext& context, const httplib::Request& req, httplib::Response& res) {
    // The admin check runs before the id is read or the database is touched.
    if (!isAdminRequest(req, context.keyManager)) return sendError(res, 403, "admin access required");
    const std::string id = req.matches[1].str();
    answerOrFail(res, [&] {
        Database::instance().execute("DELETE FROM articles WHERE id = ?1", {id});
        LogBuffer::instance().info("knowledge", "Article deleted", {{"id", id}});
        sendJson(res, {{"deleted", true}});
    });
}

}  // namespace

void registerKnowledgeRoutes(httplib::Server& server, ServerContext context) {
    // The id routes accept a single path segment, captured as matches[1]. The three handlers share
    // one pattern and are told apart only by method.
    bindRoutes(server, context,
               {
                   {Method::Get, "/api/articles", listArticles},
                   {Method::Get, R"(/api/articles/([^/]+))", readArticle},
                   {Method::Post, "/api/articles", createArticle},
                   {Method::Put, R"(/api/articles/([^/]+))", updateArticle},
                   {Method::Delete, R"(/api/articles/([^/]+))", deleteArticle},
               });
}

}  // namespace kelvox
