#pragma once
// The knowledge base: rows of the `articles` table of the main database,
// shared by the knowledge-base routes and the agent's article tools.
//
// Statements are fixed texts with every value bound. Times are milliseconds
// since the Unix epoch; tags are stored as a JSON text. Database failures
// throw std::runtime_error as Database does; any thread may call.
#include <string>

#include "core/JsonFwd.h"

namespace kelvox {

struct NewArticle {
    std::string id;
    std::string title;
    std::string content;
    std::string summary;
    std::string tags = "[]";  // JSON text
    std::string createdBy;
    std::string sourceSession;
};

// Milliseconds since the Unix epoch, in decimal.
std::string articleNowMillis();

// Inserts one row; created_at and updated_at are both `nowMillis`.
void insertArticle(const NewArticle& article, const std::string& nowMillis);

// Replaces a row's stored "tags" text by its JSON value; a text that is not
// JSON stays as it is.
void parseArticleTags(json& row);

}  // namespace kelvox
