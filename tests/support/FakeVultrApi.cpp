/*
 * Runs a loopback HTTP server that answers Vultr v2 routes from an in-memory instance map. The
 * constructor sends every path to handle() and starts listening. handle() derives an operation
 * from method and path, records the request, and rejects any token but the configured key. It then
 * uses a queued failNext reply for that operation if one exists, or answers fixed catalog data, or
 * reads or changes instances_. An instance exists from its create to its delete; created_ numbers
 * them, and nextId() reads the next number without reserving it.
 */
#include "support/FakeVultrApi.h"

#include <algorithm>

#include "core/Hash.h"
#include "support/LoopbackListen.h"
#include "support/UrlText.h"

namespace kelvox::test {

namespace {

using nlohmann::json;

// The prefix is optional: a path without it is matched as it stands.
const std::string kVultrPrefix = "/v2";

// Each character adds 6 bits, and a byte is emitted once 8 are pending. Example: "TWE=" gives 19,
// 22 and 4, emitting 0x4D and 0x61 ("Ma") before stopping at '='.
std::string base64Decode(const std::string& text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto pos = kAlphabet.find(c);
        // Any character outside the alphabet makes the whole result this fixed marker.
        if (pos == std::string::npos) return "<not base64>";
        value = (value << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

std::string apiError(const std::string& message) {
    return json{{"error", message}, {"status", 0}}.dump();
}

}  // namespace

// Routes are installed before listening starts, so the port is ready to answer once the
// constructor returns.
FakeVultrApi::FakeVultrApi(std::string key) : key_(std::move(key)) {
    routeEveryPath(server_,
                   [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = listenOnLoopback(server_, thread_, "fake Vultr API");
}

// The server is stopped first so the listening thread can return; joining first would wait on a
// thread still serving.
FakeVultrApi::~FakeVultrApi() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void FakeVultrApi::setMainIp(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    mainIp_ = ip;
}

void FakeVultrApi::failNext(const std::string& op, VultrFakeReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[op].push_back(std::move(reply));
}

std::vector<VultrApiRequest> FakeVultrApi::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t FakeVultrApi::count(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const VultrApiRequest& r) { return r.op == op; }));
}

std::string FakeVultrApi::lastUserData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUserData_;
}

json FakeVultrApi::lastCreateBody() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCreateBody_;
}

// Matches create's "inst-" + ++created_; a create rejected for bad JSON does not use up the
// number.
std::string FakeVultrApi::nextId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return "inst-" + std::to_string(created_ + 1);
}

void FakeVultrApi::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string target = req.target.empty() ? req.path : req.target;
    const std::string path = target.substr(0, target.find('?'));
    VultrApiRequest recorded{"", req.method, target, "", req.body, req.get_header_value("Authorization")};
    // Only the query is stripped; the path part of the target stays percent-encoded until the id
    // is decoded below.
    const std::string rest =
        path.compare(0, kVultrPrefix.size(), kVultrPrefix) == 0 ? path.substr(kVultrPrefix.size()) : path;
    const std::string instancesPrefix = "/instances/";
    if (req.method == "GET") {
        static const std::map<std::string, std::string> kReads = {{"/plans", "plans"},
                                                                  {"/regions", "regions"},
                                                                  {"/os", "os"},
                                                                  {"/instances", "instances"},
                                                                  {"/account", "account"},
                                                                  {"/account/bandwidth", "bandwidth"},
                                                                  {"/billing/pending-charges", "charges"}};
        // Exact matches only, so "/instances/" with a trailing slash is not a listing.
        if (auto it = kReads.find(rest); it != kReads.end()) recorded.op = it->second;
    }
    // Example: GET "/v2/instances/a%2Fb" yields id "a/b", while "/v2/instances/a/b" leaves the id
    // empty and so answers 404; an empty id after the slash does the same.
    if (rest.compare(0, instancesPrefix.size(), instancesPrefix) == 0) {
        const std::string raw = rest.substr(instancesPrefix.size());
        // An id must arrive encoded as one segment.
        if (raw.find('/') == std::string::npos) recorded.id = percentDecode(raw);
        if (req.method == "GET") recorded.op = "instance";
        if (req.method == "DELETE") recorded.op = "delete";
    }
    if (req.method == "POST" && rest == "/instances") recorded.op = "create";

    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(recorded);
    // An empty body leaves the content unset, which the 204 for delete relies on.
    auto reply = [&](int status, const std::string& body) {
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
    };
    // The match is exact, so an extra space or another scheme also answers 401; the request is
    // still recorded.
    if (recorded.authorization != "Bearer " + key_) return reply(401, apiError("Invalid API token."));
    // A scripted reply keeps its own content type and sends no body when its body is empty.
    if (auto it = failures_.find(recorded.op); it != failures_.end() && !it->second.empty()) {
        VultrFakeReply scripted = it->second.front();
        it->second.erase(it->second.begin());
        res.status = scripted.status;
        if (!scripted.body.empty()) res.set_content(scripted.body, scripted.contentType);
        return;
    }
    const std::string& op = recorded.op;
    if (op == "plans")
        return reply(
            200, json{{"plans", {{{"id", "vc2-1c-1gb"}, {"vcpu_count", 1}, {"monthly_cost", 5}}}}}.dump());
    if (op == "regions")
        return reply(200, json{{"regions", {{{"id", "ams"}, {"city", "Amsterdam"}}}}}.dump());
    if (op == "os")
        return reply(200, json{{"os", {{{"id", 2136}, {"name", "Debian 12 x64 (bookworm)"}}}}}.dump());
    if (op == "instances") {
        json list = json::array();
        // std::map orders by id string, so "inst-10" lists before "inst-2".
        for (const auto& [id, instance] : instances_) list.push_back(instance);
        return reply(200, json{{"instances", list}}.dump());
    }
    if (op == "account")
        return reply(
            200, json{{"account", {{"name", "Test"}, {"balance", -12.5}, {"pending_charges", 3.1}}}}.dump());
    if (op == "bandwidth")
        return reply(200, json{{"bandwidth", {{"currentMonthToDate", {{"gb_out", 1}}}}}}.dump());
    if (op == "charges") return reply(200, json{{"pending_charges", json::array()}}.dump());
    if (op == "instance") {
        auto it = instances_.find(recorded.id);
        if (it == instances_.end()) return reply(404, apiError("Invalid instance-id."));
        return reply(200, json{{"instance", it->second}}.dump());
    }
    if (op == "delete") {
        // erase returns how many entries it removed, so zero means the id was unknown.
        if (instances_.erase(recorded.id) == 0) return reply(404, apiError("Invalid instance-id."));
        return reply(204, "");
    }
    if (op == "create") {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) return reply(400, apiError("Invalid JSON."));
        lastCreateBody_ = body;
        // A body without "user_data" clears the previous value to "".
        lastUserData_ = body.contains("user_data") ? base64Decode(body["user_data"].get<std::string>()) : "";
        // The counter advances only after the body proved to be a JSON object.
        const std::string id = "inst-" + std::to_string(++created_);
        json instance = {{"id", id},
                         {"main_ip", mainIp_},
                         {"default_password", "Root-Pass-" + id},
                         {"label", body.value("label", "")},
                         {"region", body.value("region", "")},
                         {"plan", body.value("plan", "")},
                         {"os_id", body.value("os_id", 0)},
                         {"status", "pending"},
                         {"power_status", "running"}};
        instances_[id] = instance;
        return reply(201, json{{"instance", instance}}.dump());
    }
    // Any other method and path, including an unclassified op, ends here.
    reply(404, apiError("Not found."));
}

}  // namespace kelvox::test
