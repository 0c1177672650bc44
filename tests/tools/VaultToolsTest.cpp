/*
 * Exercises the vault tools through the fixture's executor: storing, listing, retrieving and
 * removing named secrets, and how the pass phrase is chosen. Each test calls tools by name with
 * JSON arguments and compares the exact result text, so key order and spacing in the expected
 * strings matter. The pass phrase comes from the executor's own field when that is set, and
 * otherwise from the KELVOX_VAULT_PASSPHRASE environment variable, which SetUp sets before every
 * test.
 */
#include <cstdlib>

#include "security/VaultStorage.h"
#include "tools/ToolTestUtil.h"

namespace kelvox::test {
namespace {

class VaultToolsTest : public ToolTest {
protected:
    // The environment outlives each test, and some tests change or unset the variable, so it is
    // set again here with overwrite on.
    void SetUp() override {
        ToolTest::SetUp();
        ::setenv("KELVOX_VAULT_PASSPHRASE", "default phrase", 1);
    }
};

TEST_F(VaultToolsTest, StoreListRetrieveRemove) {
    EXPECT_EQ(call("vault_list", json::object()), R"({"count":0,"entries":[]})");
    EXPECT_EQ(call("vault_store", {{"name", "notion_key"}, {"service", "Notion"}, {"value", "s3cret"}}),
              R"({"name":"notion_key","status":"ok"})");
    EXPECT_EQ(call("vault_store", {{"name", "plain"}, {"value", "v"}}), R"({"name":"plain","status":"ok"})");

    json list = callJson("vault_list", json::object());
    ASSERT_EQ(list["count"], 2);
    EXPECT_EQ(list["entries"][0]["name"], "notion_key");
    EXPECT_EQ(list["entries"][0]["service"], "Notion");
    // A secret stored without a service is listed with an empty service string.
    EXPECT_EQ(list["entries"][1]["service"], "");
    // The listing shows names and services but never the stored value.
    EXPECT_EQ(list.dump().find("s3cret"), std::string::npos);

    EXPECT_EQ(call("vault_retrieve", {{"name", "notion_key"}}),
              R"({"name":"notion_key","status":"ok","value":"s3cret"})");
    EXPECT_EQ(call("vault_remove", {{"name", "notion_key"}}), R"({"name":"notion_key","status":"ok"})");
    EXPECT_EQ(call("vault_remove", {{"name", "notion_key"}}),
              R"({"name":"notion_key","status":"not_found"})");
    // A removed name gives the same error as a wrong pass phrase, so the two cases read alike to
    // the caller.
    EXPECT_EQ(call("vault_retrieve", {{"name", "notion_key"}}),
              R"({"error": "Key not found or decryption failed"})");
}

TEST_F(VaultToolsTest, ReplacingKeepsCreationTime) {
    call("vault_store", {{"name", "k"}, {"service", "A"}, {"value", "one"}});
    const json first = callJson("vault_list", json::object())["entries"][0];
    call("vault_store", {{"name", "k"}, {"service", "B"}, {"value", "two"}});
    const json second = callJson("vault_list", json::object())["entries"][0];
    // Storing under an existing name replaces the service and the value but keeps the first
    // creation time.
    EXPECT_EQ(second["created_at"], first["created_at"]);
    EXPECT_EQ(second["service"], "B");
    EXPECT_EQ(callJson("vault_retrieve", {{"name", "k"}})["value"], "two");
}

TEST_F(VaultToolsTest, MissingArguments) {
    const std::string needNameValue = R"({"error": "name and value required"})";
    EXPECT_EQ(call("vault_store", {{"name", "k"}}), needNameValue);
    // A value that is not a string counts as missing.
    EXPECT_EQ(call("vault_store", {{"name", "k"}, {"value", 5}}), needNameValue);
    EXPECT_EQ(call("vault_store", {{"value", "v"}}), needNameValue);
    EXPECT_EQ(call("vault_retrieve", json::object()), R"({"error": "name required"})");
    EXPECT_EQ(call("vault_remove", json::object()), R"({"error": "name required"})");
}

TEST_F(VaultToolsTest, PassPhraseRule) {
    call("vault_store", {{"name", "k"}, {"value", "under default"}});
    // The executor's own pass phrase wins over the setting.
    ex->vaultPassphrase = "own phrase";
    // Once the executor has its own phrase, the entry stored under the environment phrase no
    // longer decrypts.
    EXPECT_EQ(call("vault_retrieve", {{"name", "k"}}), R"({"error": "Key not found or decryption failed"})");
    call("vault_store", {{"name", "mine"}, {"value", "under own"}});
    EXPECT_EQ(callJson("vault_retrieve", {{"name", "mine"}})["value"], "under own");

    // Clearing the field falls back to the environment variable.
    ex->vaultPassphrase.clear();
    EXPECT_EQ(callJson("vault_retrieve", {{"name", "k"}})["value"], "under default");
    ::setenv("KELVOX_VAULT_PASSPHRASE", "changed", 1);
    EXPECT_EQ(call("vault_retrieve", {{"name", "k"}}), R"({"error": "Key not found or decryption failed"})");
    // Removal needs no matching pass phrase.
    EXPECT_EQ(call("vault_remove", {{"name", "mine"}}), R"({"name":"mine","status":"ok"})");
}

TEST_F(VaultToolsTest, WithoutAnyPassPhraseNothingIsStored) {
    ::unsetenv("KELVOX_VAULT_PASSPHRASE");
    const std::string notConfigured = R"({"error": "vault pass phrase not configured"})";
    EXPECT_EQ(call("vault_store", {{"name", "k"}, {"value", "v"}}), notConfigured);
    EXPECT_EQ(call("vault_retrieve", {{"name", "k"}}), notConfigured);
    // Failing calls create no vault file, yet listing still answers with an empty list.
    EXPECT_FALSE(VaultStorage::exists());
    EXPECT_EQ(call("vault_list", json::object()), R"({"count":0,"entries":[]})");
}

}  // namespace
}  // namespace kelvox::test
