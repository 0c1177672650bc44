// Service routes: create, read, edit, delete, start, stop, restart and signal
// the services of the `services` table, read their logs, and follow a
// service's log live as server-sent events.
//
// The routes keep the stored `status` in step with what they ask of the
// service manager: "running" only after a start the manager accepted,
// "stopped" after a stop. A refused start answers 400 with the refusal and
// leaves the row as it was. Each create, delete, start, stop, restart and
// signal is recorded in the log buffer (category "services").
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Database.h"
#include "core/EventStreamQueue.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/StopToken.h"
#include "core/ThreadSet.h"
#include "core/TimeUtil.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "services/ServiceManager.h"

namespace kelvox {

namespace {

using std::chrono::milliseconds;

constexpr const char* kNotFound = "service not found";
constexpr int kDefaultLogLimit = 100;
// The most log rows one reply carries (a negative limit asks for all of them).
constexpr long kMaxLogLimit = 10000;
constexpr int kDefaultTail = 100;
constexpr int kMaxTail = 500;
// The most new log rows one poll of a live stream sends; a larger burst drains over several polls.
constexpr int kRowsPerPoll = 200;
constexpr milliseconds kPollInterval{500};
constexpr std::chrono::seconds kKeepAlive{20};

// Microseconds since the epoch, a dash and a process-wide counter, such as "5-3"; the atomic
// counter keeps two ids made in the same microsecond apart.
std::string generateId() {
    static std::atomic<std::uint64_t> counter{0};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return std::to_string(micros) + "-" + std::to_string(counter.fetch_add(1));
}

// The service id is added to `extra`, overwriting any id member it carried.
void logEvent(const std::string& message, const std::string& id, json extra = json::object()) {
    extra["id"] = id;
    LogBuffer::instance().info("services", message, extra);
}

// The leading decimal integer of `text` (blanks and a sign allowed, the rest
// ignored); nothing when there is none or it leaves the 32-bit range.
std::optional<long> leadingInt(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // strtol sets errno only on overflow and never clears it, so it is reset first.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // An end pointer still at the start means no digits were read; the range test matters where
    // long is wider than int. " 42abc" gives 42, while "abc" and "99999999999" give nothing.
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return value;
}

// A row as the list and read routes answer it.
json rowJson(json row) {
    // The config column holds JSON text; it is sent as an object when it parses, and as the raw
    // string otherwise.
    if (row.contains("config") && row["config"].is_string()) {
        json parsed = parseJsonBoundedOrDiscarded(row["config"].get<std::string>());
        if (!parsed.is_discarded()) row["config"] = std::move(parsed);
    }
    const std::string id = jsonString(row, "id");
    // live_status prefers the manager's view: a running service shows "running" whatever the row
    // says, and any other service shows the stored status.
    row["live_status"] = ServiceManager::instance().isRunning(id) ? json("running") : row["status"];
    return row;
}

json requireRow(const std::string& sql, const std::string& id) {
    json row = Database::instance().queryOne(sql, {id});
    // A query that matches no row yields null, which becomes the 404.
    if (row.is_null()) throw HttpError(404, kNotFound);
    return row;
}

// Starts the service for the start and restart routes: a refusal is the
// client's 400 and leaves the stored status alone.
void startOrThrow(const std::string& id) {
    const ServiceManager::StartResult r = ServiceManager::instance().startService(id);
    // NotFound is tested before started(), so a missing service answers 404 rather than the
    // refusal's 400.
    if (r.outcome == ServiceManager::StartOutcome::NotFound) throw HttpError(404, kNotFound);
    // The refusal's reason text goes to the client as the error message.
    if (!r.started()) throw HttpError(400, r.reason);
    Database::instance().execute("UPDATE services SET status = 'running', updated_at = ?1 WHERE id = ?2",
                                 {std::to_string(unixMillis()), id});
}

void handleList(const httplib::Request&, httplib::Response& res) {
    json rows = Database::instance().query(
        "SELECT id, name, description, type, config, status, created_at, updated_at, last_run, next_run "
        "FROM services ORDER BY updated_at DESC");
    json services = json::array();
    for (json& row : rows) services.push_back(rowJson(std::move(row)));
    sendJson(res, json{{"services", std::move(services)}});
}

void handleCreate(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    const std::string name = body.stringOr("name", "");
    if (name.empty()) throw HttpError(400, "name required");
    const std::string type = body.stringOr("type", "custom");
    const std::string description = body.stringOr("description", "");
    const json& raw = body.raw();
    // The config member is stored as its JSON text whatever its kind; without one, the service
    // gets an empty object "{}".
    const std::string config = raw.contains("config") ? dumpJson(raw["config"]) : std::string("{}");
    const std::string id = generateId();
    const std::string now = std::to_string(unixMillis());
    // A new service starts as stopped, with created_at and updated_at both set to the same ?6 time
    // and created_by taken from the requesting user.
    Database::instance().execute(
        "INSERT INTO services (id, name, description, type, config, status, created_at, updated_at, "
        "created_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'stopped', ?6, ?6, ?7)",
        {id, name, description, type, config, now, getRequestUser(req, ctx.keyManager)});
    logEvent("Service created: " + name, id, json{{"type", type}});
    sendJson(res, json{{"created", true}, {"id", id}});
}

void handleUpdate(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const JsonBody body = JsonBody::parse(req);
    // Every member is checked before anything is written.
    const std::optional<std::string> name = body.optString("name");
    const std::optional<std::string> description = body.optString("description");
    const std::optional<std::string> type = body.optString("type");
    if (name && name->empty()) throw HttpError(400, "name required");
    const std::string now = std::to_string(unixMillis());
    Database& db = Database::instance();
    // Each present member gets its own UPDATE, and each bumps updated_at; an absent member is left
    // as stored, while a present empty name was already refused above.
    if (name) db.execute("UPDATE services SET name = ?1, updated_at = ?2 WHERE id = ?3", {*name, now, id});
    if (description)
        db.execute("UPDATE services SET description = ?1, updated_at = ?2 WHERE id = ?3",
                   {*description, now, id});
    // The config is looked up on the raw body, so any JSON value, null included, replaces the
    // stored text.
    if (body.raw().contains("config"))
        db.execute("UPDATE services SET config = ?1, updated_at = ?2 WHERE id = ?3",
                   {dumpJson(body.raw()["config"]), now, id});
    if (type) db.execute("UPDATE services SET type = ?1, updated_at = ?2 WHERE id = ?3", {*type, now, id});
    sendJson(res, json{{"updated", true}});
}

void handleDelete(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // The process is stopped before the rows go, and the logs are deleted before the service row;
    // an open log stream notices the missing row on its next poll and ends with "gone".
    ServiceManager::instance().stopService(id);
    Database::instance().execute("DELETE FROM service_logs WHERE service_id = ?1", {id});
    Database::instance().execute("DELETE FROM services WHERE id = ?1", {id});
    logEvent("Service deleted", id);
    sendJson(res, json{{"deleted", true}});
}

void handleStart(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const json row = requireRow("SELECT type, config FROM services WHERE id = ?1", id);
    const std::string type = jsonString(row, "type");
    const json config = storedConfig(row["config"]);
    // Type-specific requirements are checked on the stored config before the manager is asked;
    // other types go straight to the start.
    if (type == "scheduled_prompt" && jsonString(config, "prompt").empty())
        throw HttpError(400, "Cannot start: scheduled_prompt requires 'prompt' in config");
    if (type == "rss_feed" && jsonString(config, "url").empty())
        throw HttpError(400, "Cannot start: rss_feed requires 'url' in config");
    startOrThrow(id);
    logEvent("Service started", id);
    sendJson(res, json{{"started", true}});
}

void handleStop(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // The row is marked stopped after the stop call, whether or not anything was running.
    ServiceManager::instance().stopService(id);
    Database::instance().execute("UPDATE services SET status = 'stopped', updated_at = ?1 WHERE id = ?2",
                                 {std::to_string(unixMillis()), id});
    logEvent("Service stopped", id);
    sendJson(res, json{{"stopped", true}});
}

void handleRestart(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // The stop comes first so the start sees no running instance; a refused start then answers 400
    // with the service not running.
    ServiceManager::instance().stopService(id);
    startOrThrow(id);
    logEvent("Service restarted", id);
    sendJson(res, json{{"restarted", true}});
}

void handleLogs(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    long limit = leadingInt(req.get_param_value("limit")).value_or(kDefaultLogLimit);
    // Out-of-range limits fall back to the maximum: limit=-1 and limit=20000 both give 10000 rows,
    // and a missing or unreadable one gives 100.
    if (limit < 0 || limit > kMaxLogLimit) limit = kMaxLogLimit;
    json rows = Database::instance().query(
        "SELECT id, timestamp, level, message FROM service_logs WHERE service_id = ?1 "
        "ORDER BY timestamp DESC, id DESC LIMIT ?2",
        {id, std::to_string(limit)});
    sendJson(res, json{{"logs", std::move(rows)}});
}

void handleStatus(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const json row = requireRow(
        "SELECT type, status, pid, started_at, restart_count, last_exit_code FROM services WHERE id = ?1",
        id);
    // Each numeric column is read as a 64-bit integer, with 0 as the fallback handed to jsonValue.
    auto number = [&](const char* key) { return jsonValue<std::int64_t>(row, key, 0); };
    json out{{"id", id},
             {"type", row["type"]},
             {"status", row["status"]},
             {"pid", number("pid")},
             {"started_at", number("started_at")},
             {"restart_count", number("restart_count")},
             {"last_exit_code", number("last_exit_code")},
             {"live", ServiceManager::instance().isRunning(id)}};
    // The process member is added only when the manager has a process status for this id.
    json process = ServiceManager::instance().processStatus(id);
    if (!process.is_null()) out["process"] = std::move(process);
    sendJson(res, out);
}

void handleRead(const httplib::Request& req, httplib::Response& res) {
    sendJson(res, rowJson(requireRow("SELECT * FROM services WHERE id = ?1", req.matches[1].str())));
}

void handleSignal(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const JsonBody body = JsonBody::parse(req);
    const std::string signal = body.stringOr("signal", "");
    // Only these three names are passed on; the manager's false answer becomes 409.
    if (signal != "term" && signal != "kill" && signal != "restart")
        throw HttpError(400, "signal must be one of: term, kill, restart");
    if (!ServiceManager::instance().signalProcess(id, signal))
        throw HttpError(409, "service is not a running process-type service");
    logEvent("Signal " + signal + " sent", id);
    sendJson(res, json{{"delivered", true}, {"signal", signal}});
}

// ---- The live log stream ---------------------------------------------------

// One stream's producer: the backlog first, then every new row, until the
// service is deleted, the client goes away (the queue is abandoned) or the
// server stops. Runs on its own thread; the HTTP worker only sends the queue.
void followLog(const std::string& id, int tail, EventStreamQueue& queue, StopToken& stop) {
    Database& db = Database::instance();
    // The largest log id sent so far; each poll asks only for rows above it, so no row is sent
    // twice.
    std::int64_t highWater = 0;
    const auto raise = [&](const json& row) {
        highWater = std::max(highWater, jsonValue<std::int64_t>(row, "id", 0));
    };
    // The backlog and the "live" mark go out as one chunk.
    std::string frames;
    try {
        // The newest `tail` rows are read newest first and sent in reverse, oldest first: with
        // tail 3 and ids 7 to 9, the client gets 7, 8, 9 and highWater is 9.
        const json rows = db.query(
            "SELECT id, timestamp, level, message FROM service_logs WHERE service_id = ?1 "
            "ORDER BY id DESC LIMIT ?2",
            {id, std::to_string(tail)});
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            raise(*it);
            frames += sseFrame(*it);
        }
    } catch (const std::exception&) {
        // A failed backlog read ends this producer; its thread's wrapper then closes the queue.
        queue.emit(json{{"error", "db read failed"}});
        return;
    }
    // The live mark tells the client where the backlog ends and new rows begin.
    frames += sseFrame(json{{"type", "live"}});
    queue.emitRaw(std::move(frames));
    auto lastPing = std::chrono::steady_clock::now();
    do {
        try {
            // A deleted service ends the stream with a gone event; a failed existence check is
            // ignored and the loop keeps polling.
            if (db.queryOne("SELECT 1 FROM services WHERE id = ?1", {id}).is_null()) {
                queue.emit(json{{"type", "gone"}});
                return;
            }
        } catch (const std::exception&) {
        }
        try {
            // Each pass sends at most kRowsPerPoll rows in id order, so highWater only rises; a
            // failed query skips this pass, and the same rows are asked for again next time.
            const json rows = db.query(
                "SELECT id, timestamp, level, message FROM service_logs WHERE service_id = ?1 AND id > ?2 "
                "ORDER BY id ASC LIMIT " +
                    std::to_string(kRowsPerPoll),
                {id, std::to_string(highWater)});
            for (const json& row : rows) {
                raise(row);
                queue.emit(row);
            }
        } catch (const std::exception&) {
        }
        const auto now = std::chrono::steady_clock::now();
        // A comment line is written when more than the keep-alive interval has passed since the
        // last one, so an idle connection still carries traffic.
        if (now - lastPing > scaledInterval(kKeepAlive)) {
            queue.emitRaw(": ping\n\n");
            lastPing = now;
        }
    } while (!queue.abandoned() && !stop.waitFor(scaledInterval(kPollInterval)));
}

// The producers of the open log streams. The server's stop (or the end of
// the routes) stops every producer at once and waits for its thread; each
// stream's queue is closed when its producer ends.
class LogStreams {
public:
    ~LogStreams() { stopAll(); }

    void serve(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1].str();
        // The tail parameter is clamped to 0..500, and is 100 when missing or unreadable:
        // tail=9999 gives 500 and tail=-5 gives 0.
        const int tail = static_cast<int>(
            std::clamp<long>(leadingInt(req.get_param_value("tail")).value_or(kDefaultTail), 0, kMaxTail));
        try {
            // The existence check comes before the queue and thread are made, so an unknown id
            // gets a plain 404 reply instead of a stream.
            if (Database::instance().queryOne("SELECT 1 FROM services WHERE id = ?1", {id}).is_null())
                return sendError(res, 404, kNotFound);
        } catch (const std::exception&) {
            return sendError(res, 500, "db error");
        }
        auto queue = std::make_shared<EventStreamQueue>();
        start(id, tail, queue);
        res.set_header("Connection", "keep-alive");
        // Asks a buffering reverse proxy to pass each event on at once.
        res.set_header("X-Accel-Buffering", "no");
        res.set_header("Access-Control-Allow-Origin", "*");
        // The queue is shared with the producer, so it lives until both the sender and the
        // producer let go of it.
        streamEvents(res, std::move(queue));
    }

    void stopAll() {
        // The stop is requested before the join, so producers waiting between polls wake and
        // return instead of finishing their wait.
        stop_.requestStop();
        producers_.joinAll();
    }

private:
    void start(const std::string& id, int tail, const std::shared_ptr<EventStreamQueue>& queue) {
        // The lambda holds its own copies of the id and a share of the queue, so neither depends
        // on the request that started it.
        producers_.start([this, id, tail, queue] {
            try {
                followLog(id, tail, *queue, stop_);
            } catch (const std::exception&) {
                // This stream ends; nothing else is touched.
            }
            // Reached after a normal return and after a caught std::exception alike, so the sender
            // sees the queue close in both cases.
            queue->close();
        });
    }

    StopToken stop_;
    ThreadSet producers_;
};

}  // namespace

void registerServiceRoutes(httplib::Server& server, ServerContext ctx) {
    // Shared by the handlers only; the server's stop ends every open stream.
    auto streams = std::make_shared<LogStreams>();
    if (ctx.stopHooks) {
        // The hook holds only a weak pointer, so it does not keep the streams alive; once they are
        // destroyed it does nothing, and their destructor has already stopped them.
        ctx.stopHooks->add([weak = std::weak_ptr<LogStreams>(streams)] {
            if (auto live = weak.lock()) live->stopAll();
        });
    }
    // Each pattern's ([^/]+) captures one path segment, which the handlers read as matches[1].
    bindRoutes(server, ctx,
               {
                   {Method::Get, "/api/services", handleList},
                   {Method::Post, "/api/services", handleCreate},
                   {Method::Get, "/api/services/([^/]+)", handleRead},
                   {Method::Put, "/api/services/([^/]+)", handleUpdate},
                   {Method::Delete, "/api/services/([^/]+)", handleDelete},
                   {Method::Post, "/api/services/([^/]+)/start", handleStart},
                   {Method::Post, "/api/services/([^/]+)/stop", handleStop},
                   {Method::Post, "/api/services/([^/]+)/restart", handleRestart},
                   {Method::Get, "/api/services/([^/]+)/logs", handleLogs},
                   {Method::Get, "/api/services/([^/]+)/status", handleStatus},
                   {Method::Get, "/api/services/([^/]+)/logs/stream", &LogStreams::serve},
                   {Method::Post, "/api/services/([^/]+)/signal", handleSignal},
               },
               streams);
}

}  // namespace kelvox
