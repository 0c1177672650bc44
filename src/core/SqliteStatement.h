#pragma once
// A prepared SQLite statement finalised on every path out of its scope.
#include <sqlite3.h>

namespace kelvox {

struct SqliteStatement {
    sqlite3_stmt* stmt = nullptr;
    SqliteStatement() = default;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement() { sqlite3_finalize(stmt); }
};

}  // namespace kelvox
