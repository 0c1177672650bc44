#pragma once
// A loopback stand-in for the Vultr API v2, for the client's and the cloud
// routes' tests (point KELVOX_VULTR_BASE_URL at baseUrl()):
//
//   GET    /v2/plans | /v2/regions | /v2/os      {"plans"|"regions"|"os": [...]}
//   GET    /v2/instances                         {"instances": [...]} (those created)
//   GET    /v2/instances/<id>                    {"instance": {...}}, 404 when unknown
//   GET    /v2/account | /v2/account/bandwidth | /v2/billing/pending-charges
//   POST   /v2/instances                         201 {"instance": {"id", "main_ip",
//                                                "default_password", "label", ...}}
//   DELETE /v2/instances/<id>                    204, 404 when unknown
//
// Every request is recorded with its raw target and the id decoded from it.
// A request whose Authorization is not "Bearer <key()>" answers 401. The
// reply to the next request of an operation can be scripted (failNext), and
// the address a created instance reports is setMainIp's. A created
// instance's user_data is kept decoded. Thread-safe.
#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kelvox::test {

struct VultrApiRequest {
    std::string op;  // plans, regions, os, instances, instance, account, bandwidth, charges, create, delete
    std::string method;
    std::string target;  // raw, as sent
    std::string id;      // decoded, for instance and delete
    std::string body;
    std::string authorization;
};

struct VultrFakeReply {
    int status = 200;
    std::string body;  // sent as given
    std::string contentType = "application/json";
};

class FakeVultrApi {
public:
    explicit FakeVultrApi(std::string key = "vultr-test-key");
    ~FakeVultrApi();
    FakeVultrApi(const FakeVultrApi&) = delete;
    FakeVultrApi& operator=(const FakeVultrApi&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& key() const { return key_; }

    void setMainIp(const std::string& ip);
    void failNext(const std::string& op, VultrFakeReply reply);

    std::vector<VultrApiRequest> requests() const;
    std::size_t count(const std::string& op) const;
    // The decoded user_data of the last creation ("" when it had none).
    std::string lastUserData() const;
    // The last creation's body as sent.
    nlohmann::json lastCreateBody() const;

    // The id the next creation gets.
    std::string nextId() const;

private:
    void handle(const httplib::Request& req, httplib::Response& res);

    std::string key_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;  // guards everything below
    std::string mainIp_ = "203.0.113.7";
    int created_ = 0;
    std::map<std::string, nlohmann::json> instances_;
    std::map<std::string, std::vector<VultrFakeReply>> failures_;
    std::vector<VultrApiRequest> requests_;
    std::string lastUserData_;
    nlohmann::json lastCreateBody_;
};

}  // namespace kelvox::test
