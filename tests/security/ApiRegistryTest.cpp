/*
 * Checks the API registry that VaultStorage keeps in api_registry.json under the data folder:
 * saving, reading back, listing, deleting, and resolving a record's API key through the vault.
 * Each test starts from the fixture's empty data folder. It writes through VaultStorage or by hand
 * with writeTextFile, then inspects both the returned entries and the raw file text. Records are
 * keyed by the slug passed to the call, and a save keeps an earlier created_at while stamping a
 * fresh updated_at. A registry file that does not parse is never rewritten by save or remove.
 */
#include <gtest/gtest.h>

#include "core/Json.h"
#include "security/VaultStorage.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::readTextFile;
using test::writeTextFile;

class ApiRegistryTest : public test::KelvoxTest {
protected:
    std::string registryFile() { return dataDir() + "/api_registry.json"; }

    // Sets the slug and both timestamps only to show that save ignores them: the stored record is
    // keyed by the slug argument and carries fresh times. Status and rate_limit stay at their
    // defaults, which save writes as "configured" and null.
    static ApiRegistryEntry sample() {
        ApiRegistryEntry entry;
        entry.slug = "ignored-slug";
        entry.name = "Weather";
        entry.base_url = "https://weather.example";
        entry.auth_type = "api_key_header";
        entry.auth_config = {{"header_name", "X-Key"}};
        entry.vault_key_name = "weather_key";
        entry.endpoints = json::array({{{"path", "/today"}}});
        entry.documentation_url = "https://weather.example/docs";
        entry.research_notes = "free tier: 100 calls";
        entry.created_at = "1999-01-01T00:00:00Z";
        entry.updated_at = "1999-01-01T00:00:00Z";
        return entry;
    }
};

TEST_F(ApiRegistryTest, SaveWritesRecordAndKeepsCreatedAt) {
    ASSERT_TRUE(VaultStorage::saveApiRegistry("weather", sample()));
    const std::string text = readTextFile(registryFile());
    json registry = json::parse(text);
    // Re-dumping the parsed text with a two-space indent and no ASCII escaping must reproduce the
    // file byte for byte, so the file is written in exactly that form.
    EXPECT_EQ(text, registry.dump(2, ' ', false));
    EXPECT_EQ(test::fileMode(registryFile()), 0600);
    // This is a reference into registry, so the edits below change the document that is later
    // written back by hand.
    json& record = registry["weather"];
    const json expected = {{"auth_config", {{"header_name", "X-Key"}}},
                           {"auth_type", "api_key_header"},
                           {"base_url", "https://weather.example"},
                           {"created_at", record["created_at"]},
                           {"documentation_url", "https://weather.example/docs"},
                           {"endpoints", json::array({{{"path", "/today"}}})},
                           {"name", "Weather"},
                           {"rate_limit", nullptr},
                           {"research_notes", "free tier: 100 calls"},
                           {"status", "configured"},
                           {"updated_at", record["updated_at"]},
                           {"vault_key_name", "weather_key"}};
    EXPECT_EQ(record, expected);
    // The sample's created_at is not copied; a first save stamps its own time.
    EXPECT_NE(record["created_at"], "1999-01-01T00:00:00Z");

    // Pretend the first save was long ago; a second save keeps that time.
    record["created_at"] = "2021-05-05T05:05:05Z";
    record["updated_at"] = "2021-05-05T05:05:05Z";
    // Overwrites the file as if an earlier save had happened at that time.
    writeTextFile(registryFile(), registry.dump(2));
    ApiRegistryEntry changed = sample();
    changed.name = "Weather v2";
    changed.status = "disabled";
    // The second save takes name and status from the entry, but created_at from the record already
    // on disk.
    ASSERT_TRUE(VaultStorage::saveApiRegistry("weather", changed));

    auto read = VaultStorage::getApiRegistry("weather");
    ASSERT_TRUE(read);
    // The slug field is filled from the registry key, not from the sample's slug.
    EXPECT_EQ(read->slug, "weather");
    EXPECT_EQ(read->name, "Weather v2");
    EXPECT_EQ(read->status, "disabled");
    EXPECT_EQ(read->created_at, "2021-05-05T05:05:05Z");
    EXPECT_NE(read->updated_at, "2021-05-05T05:05:05Z");
    // A saved null rate_limit reads back as null, unlike a missing one, which reads as an empty
    // object.
    EXPECT_TRUE(read->rate_limit.is_null());
}

TEST_F(ApiRegistryTest, HandWrittenRecordsReadWithDefaults) {
    // These records lack most fields, and one has an explicit null, so the test checks the
    // defaults applied when reading.
    writeTextFile(registryFile(),
                  R"({"b": {"name": "B", "auth_config": null}, "a": {}, "C": {"status": "off"}})");
    auto all = VaultStorage::listApiRegistry();
    // Listing is ordered by slug in byte order, so uppercase "C" comes before "a" and "b".
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].slug, "C");
    EXPECT_EQ(all[1].slug, "a");
    EXPECT_EQ(all[2].slug, "b");
    EXPECT_EQ(all[0].status, "off");
    EXPECT_EQ(all[1].status, "configured");
    EXPECT_EQ(all[1].endpoints, json::array());
    EXPECT_EQ(all[1].auth_config, json::object());
    EXPECT_EQ(all[1].rate_limit, json::object());
    // An explicit null is kept as null; only a missing auth_config becomes an empty object.
    EXPECT_TRUE(all[2].auth_config.is_null());
    EXPECT_EQ(VaultStorage::getApiRegistry("missing"), std::nullopt);
}

TEST_F(ApiRegistryTest, ResolveApiKeyAndRemove) {
    ApiRegistryEntry withKey = sample();
    ApiRegistryEntry withoutKey = sample();
    withoutKey.vault_key_name = "";
    ASSERT_TRUE(VaultStorage::saveApiRegistry("keyed", withKey));
    ASSERT_TRUE(VaultStorage::saveApiRegistry("open", withoutKey));
    // Stores the secret under the name that the keyed record's vault_key_name points to.
    ASSERT_TRUE(VaultStorage::store("pw", "weather_key", "weather", "k-123"));
    // resolveApiKey looks up the record, then retrieves its vault_key_name entry with the given
    // pass phrase. A wrong phrase, an empty key name or an unknown slug each give nullopt.
    EXPECT_EQ(VaultStorage::resolveApiKey("pw", "keyed"), "k-123");
    EXPECT_EQ(VaultStorage::resolveApiKey("wrong", "keyed"), std::nullopt);
    EXPECT_EQ(VaultStorage::resolveApiKey("pw", "open"), std::nullopt);
    EXPECT_EQ(VaultStorage::resolveApiKey("pw", "absent"), std::nullopt);

    const std::string before = readTextFile(registryFile());
    // Removing an unknown slug returns false and leaves the file byte for byte as it was.
    EXPECT_FALSE(VaultStorage::removeApiRegistry("absent"));
    EXPECT_EQ(readTextFile(registryFile()), before);
    EXPECT_TRUE(VaultStorage::removeApiRegistry("keyed"));
    EXPECT_EQ(VaultStorage::getApiRegistry("keyed"), std::nullopt);
    EXPECT_TRUE(VaultStorage::removeApiRegistry("open"));
    // Removing the last record leaves an empty object, which dumps as {} even with indentation.
    EXPECT_EQ(readTextFile(registryFile()), "{}");
}

TEST_F(ApiRegistryTest, DamagedRegistryIsNeverOverwritten) {
    // A JSON object cut off mid-way, so it cannot be parsed.
    writeTextFile(registryFile(), "{\"weather\": {");
    // Listing treats the unparsable file as empty rather than failing.
    EXPECT_TRUE(VaultStorage::listApiRegistry().empty());
    std::string error;
    EXPECT_FALSE(VaultStorage::saveApiRegistry("weather", sample(), &error));
    // The error names the registry file, so the damage can be located.
    EXPECT_NE(error.find("api_registry.json"), std::string::npos);
    EXPECT_FALSE(VaultStorage::removeApiRegistry("weather", &error));
    // Neither the failed save nor the failed remove touched the damaged text.
    EXPECT_EQ(readTextFile(registryFile()), "{\"weather\": {");
}

}  // namespace
}  // namespace kelvox
