/*
 * Runs whole agent loops through runAgent against a FakeXaiServer that scripts each model turn,
 * then checks where secrets appear. The event sink records each ToolStart's arguments and each
 * ToolDone's text. Those records and the saved session file must show secrets masked as
 * "[redacted]", while the next request to the model still carries the real value. One test covers
 * vault storage; the other covers the server's own keys in the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/AgentRun.h"
#include "core/Json.h"
#include "session/SessionManager.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// Each test gets its own server and a vault passphrase in the environment. setenv's last argument
// of 1 overwrites any value left by an earlier test.
class VaultSecretRedactionTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        server.exportBaseUrl();
        ::setenv("KELVOX_VAULT_PASSPHRASE", "phrase", 1);
    }
    test::FakeXaiServer server;
};

TEST_F(VaultSecretRedactionTest, ModelGetsTheValueWhileEventsAndTheSessionShowItMasked) {
    const std::string secret = "TOPSECRET-42";
    // Three scripted turns: store the secret, read it back, then finish with text. The run
    // therefore makes three model requests and two tool calls.
    server.pushTurn(test::toolTurn("c1", "vault_store", json{{"name", "k"}, {"value", secret}}.dump()));
    server.pushTurn(test::toolTurn("c2", "vault_retrieve", R"({"name":"k"})"));
    server.pushTurn(test::textTurn({"done"}));

    std::vector<std::string> shown;
    // Two tool calls give four records: the start and result of the store, then the start and
    // result of the retrieve.
    auto sink = [&](const AgentEvent& e) {
        if (const auto* s = std::get_if<event::ToolStart>(&e)) shown.push_back(s->arguments);
        if (const auto* d = std::get_if<event::ToolDone>(&e)) shown.push_back(d->outcome.text);
    };
    AgentRunRequest r;
    r.workspace = workspace;
    r.session = "vaulted";
    r.mode = Mode::Agent;
    r.model = "veda-4-0709";
    r.task.content = "store and read";
    r.apiKey = "test-key";
    AgentRunControl control;
    ASSERT_TRUE(runAgent(r, sink, control).success);

    ASSERT_EQ(shown.size(), 4u);
    for (const auto& text : shown) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The store's arguments and the retrieve's result both carry the value field, and both are
    // masked.
    EXPECT_EQ(parseJsonOrDiscarded(shown[0])["value"], "[redacted]");
    EXPECT_EQ(parseJsonOrDiscarded(shown[3])["value"], "[redacted]");

    // The model's next request carries the real result of vault_retrieve.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    bool delivered = false;
    // The third request is the one sent after vault_retrieve ran, so its tool message for c2 must
    // hold the secret itself.
    const json body = requests[2].jsonBody();
    for (const auto& m : body.at("messages"))
        if (m.contains("tool_call_id") && m["tool_call_id"] == "c2")
            delivered = parseJsonOrDiscarded(m["content"].get<std::string>())["value"] == secret;
    EXPECT_TRUE(delivered) << requests[2].body;

    // The session is saved under sessions/<session>/session.json in the data directory, and the
    // masking applies there too.
    const std::string saved = test::readTextFile(dataDir() + "/sessions/vaulted/session.json");
    EXPECT_EQ(saved.find(secret), std::string::npos);
    EXPECT_NE(saved.find("[redacted]"), std::string::npos);
}

// Tool children do not inherit the server's keys, and a key's exact value
// that reaches a tool's output anyway is masked in events and the session.
TEST_F(VaultSecretRedactionTest, ServerSecretsNeitherReachToolChildrenNorShowInEvents) {
    const std::string key = "xai-server-key-123456";
    ::setenv("XAI_API_KEY", key.c_str(), 1);
    ::setenv("KELVOX_VAULT_PASSPHRASE", "vault-phrase-7890", 1);
    // The first call prints the child's environment; the second echoes the key straight into its
    // output.
    server.pushTurn(test::toolTurn("c1", "run_shell", R"({"command":"env"})"));
    server.pushTurn(test::toolTurn("c2", "run_shell", json{{"command", "echo " + key}}.dump()));
    server.pushTurn(test::textTurn({"done"}));

    std::vector<std::string> shown;
    auto sink = [&](const AgentEvent& e) {
        if (const auto* s = std::get_if<event::ToolStart>(&e)) shown.push_back(s->arguments);
        if (const auto* d = std::get_if<event::ToolDone>(&e)) shown.push_back(d->outcome.text);
    };
    AgentRunRequest r;
    r.workspace = workspace;
    r.session = "keys";
    r.mode = Mode::Agent;
    r.model = "veda-4-0709";
    r.task.content = "look around";
    r.apiKey = "test-key";
    AgentRunControl control;
    ASSERT_TRUE(runAgent(r, sink, control).success);

    ASSERT_EQ(shown.size(), 4u);
    // shown[1] is the env output, and it must lack both variable names, not just their values.
    EXPECT_EQ(shown[1].find("XAI_API_KEY"), std::string::npos) << shown[1];
    EXPECT_EQ(shown[1].find("KELVOX_VAULT_PASSPHRASE"), std::string::npos) << shown[1];
    for (const auto& text : shown) {
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        EXPECT_EQ(text.find("vault-phrase-7890"), std::string::npos) << text;
    }
    // The echoed key arrives in the second call's result and shows there masked.
    EXPECT_NE(shown[3].find("[redacted]"), std::string::npos) << shown[3];
    const std::string saved = test::readTextFile(dataDir() + "/sessions/keys/session.json");
    EXPECT_EQ(saved.find(key), std::string::npos);
}

}  // namespace
}  // namespace kelvox
