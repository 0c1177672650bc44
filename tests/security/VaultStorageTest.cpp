/*
 * Checks VaultStorage, which keeps secrets encrypted in vault.json and an unencrypted index of
 * names, services and update times in vault_meta.json. Each entry's encrypted_value holds its own
 * salt, nonce, GCM tag and ciphertext. So any entry can be decrypted from its text and its pass
 * phrase alone, and different entries may use different phrases. A Python script using the
 * cryptography package decrypts the file separately, tying the stored layout to PBKDF2-SHA256 and
 * AES-GCM rather than to this code's own decrypt. Further tests cover base64 padding and damage,
 * empty secrets, the environment pass phrase, removal, damaged files, failed writes and twenty
 * concurrent stores.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "core/Json.h"
#include "security/VaultStorage.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::fileMode;
using test::readTextFile;
using test::writeTextFile;

class VaultStorageTest : public test::KelvoxTest {
protected:
    json readJson(const std::string& path) { return json::parse(readTextFile(path)); }
    std::string vaultFile() { return dataDir() + "/vault.json"; }
    std::string metaFile() { return dataDir() + "/vault_meta.json"; }
};

// Decrypts one entry of vault.json with an independent implementation.
std::string decryptWithPython(const std::string& vaultPath, const std::string& name,
                              const std::string& passPhrase, int* exitCode) {
    // The script slices 16 bytes of salt, a 12-byte nonce and a 16-byte tag, then takes the rest
    // as ciphertext. The key is PBKDF2-SHA256 over 100000 iterations, and AESGCM expects the tag
    // after the body, hence body + tag. A wrong phrase makes decrypt raise, so the script exits
    // non-zero.
    static const char* script = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
vault = json.load(open(sys.argv[1], encoding="utf-8"))
raw = base64.b64decode(vault["entries"][sys.argv[2]]["encrypted_value"], validate=True)
salt, nonce, tag, body = raw[:16], raw[16:28], raw[28:44], raw[44:]
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000).derive(
    os.environb[b"PASS_PHRASE"])
sys.stdout.buffer.write(AESGCM(key).decrypt(nonce, body + tag, None))
)";
    test::ProcessOptions options;
    // The phrase reaches the script through the environment rather than the command line.
    options.env["PASS_PHRASE"] = passPhrase;
    // Needs python3 with the cryptography package at this path.
    auto result = test::runProcess("/usr/bin/python3", {"-c", script, vaultPath, name}, options);
    *exitCode = result.exitCode;
    return result.out;
}

TEST_F(VaultStorageTest, FirstStoreWritesFileFormAndIndependentDecryptorReadsIt) {
    const std::string secret = "sk-live-\xc3\xa9t\xc3\xa9-0123456789";
    std::string error;
    ASSERT_TRUE(VaultStorage::store("correct horse", "openai", "llm", secret, &error)) << error;

    const std::string text = readTextFile(vaultFile());
    // The plain secret must not appear anywhere in the file text.
    EXPECT_EQ(text.find(secret), std::string::npos);
    // The file ends without a newline, exactly as dump writes it.
    EXPECT_NE(text.back(), '\n');
    json vault = json::parse(text);
    EXPECT_EQ(text, vault.dump(2, ' ', false));  // sorted keys, two-space indent, no escapes
    EXPECT_EQ(vault["version"], 1);
    // The vault-level salt is text of 24 characters; the salt each entry uses lives inside its
    // encrypted_value.
    EXPECT_EQ(vault["salt"].get<std::string>().size(), 24u);
    EXPECT_TRUE(vault["verify"].is_string());
    // The base64 length follows from the byte count. For example, the 24-byte secret makes 44 + 24
    // = 68 bytes, which encode to (68 + 2) / 3 * 4 = 92 characters.
    const json& entry = vault["entries"]["openai"];
    EXPECT_EQ(entry["service"], "llm");
    // A first store gives both times the same value.
    EXPECT_EQ(entry["created_at"], entry["updated_at"]);
    EXPECT_EQ(entry["created_at"].get<std::string>().size(), 20u);  // 2026-01-01T00:00:00Z
    // salt + nonce + tag + ciphertext, base64 without line breaks.
    EXPECT_EQ(entry["encrypted_value"].get<std::string>().size(), (44 + secret.size() + 2) / 3 * 4);

    json meta = readJson(metaFile());
    // The index repeats only service and updated_at; created_at and the secret stay out of it.
    EXPECT_EQ(meta, (json{{"openai", {{"service", "llm"}, {"updated_at", entry["updated_at"]}}}}));
    EXPECT_EQ(fileMode(vaultFile()), 0600);
    EXPECT_EQ(fileMode(metaFile()), 0600);

    int code = -1;
    EXPECT_EQ(decryptWithPython(vaultFile(), "openai", "correct horse", &code), secret);
    EXPECT_EQ(code, 0);
    decryptWithPython(vaultFile(), "openai", "wrong horse", &code);
    // A non-zero exit shows the GCM tag check rejects a wrong phrase.
    EXPECT_NE(code, 0);

    EXPECT_EQ(VaultStorage::retrieve("correct horse", "openai"), secret);
    // A wrong phrase and a missing name both give nullopt, not an error.
    EXPECT_EQ(VaultStorage::retrieve("wrong horse", "openai"), std::nullopt);
    EXPECT_EQ(VaultStorage::retrieve("correct horse", "missing"), std::nullopt);
}

TEST_F(VaultStorageTest, RestoreKeepsCreatedAtAndGivesFreshCiphertext) {
    ASSERT_TRUE(VaultStorage::store("pw", "k", "one", "same value"));
    json before = readJson(vaultFile());
    json& old = before["entries"]["k"];
    // Backdates created_at by hand so the next store can be shown to keep it.
    old["created_at"] = "2020-01-01T00:00:00Z";
    writeTextFile(vaultFile(), before.dump(2));

    ASSERT_TRUE(VaultStorage::store("pw", "k", "two", "same value"));
    json after = readJson(vaultFile());
    const json& entry = after["entries"]["k"];
    EXPECT_EQ(entry["created_at"], "2020-01-01T00:00:00Z");
    EXPECT_EQ(entry["service"], "two");
    EXPECT_NE(entry["updated_at"], "2020-01-01T00:00:00Z");
    // Storing the same value again gives a different encrypted_value, so salt or nonce is fresh
    // for each encryption.
    EXPECT_NE(entry["encrypted_value"], old["encrypted_value"]);
    EXPECT_EQ(after["salt"], before["salt"]);
    // The replaced ciphertext still decrypts, because it carries everything needed apart from the
    // phrase.
    EXPECT_EQ(VaultStorage::decrypt(old["encrypted_value"], "pw"), "same value");
    EXPECT_EQ(VaultStorage::retrieve("pw", "k"), "same value");
}

TEST_F(VaultStorageTest, PassPhrasesAreTiedToEachEntry) {
    ASSERT_TRUE(VaultStorage::store("A", "one", "", "first"));
    ASSERT_TRUE(VaultStorage::store("A", "two", "", "second"));
    ASSERT_TRUE(VaultStorage::store("B", "one", "", "first again"));
    // Storing "one" again with B replaced its ciphertext, so A no longer opens it, while A's entry
    // "two" is untouched.
    EXPECT_EQ(VaultStorage::retrieve("A", "one"), std::nullopt);
    EXPECT_EQ(VaultStorage::retrieve("B", "one"), "first again");
    EXPECT_EQ(VaultStorage::retrieve("A", "two"), "second");
    EXPECT_EQ(VaultStorage::retrieve("B", "two"), std::nullopt);
}

TEST_F(VaultStorageTest, EncryptedTextsDecryptOnlyWhenWhole) {
    const std::string text = VaultStorage::encrypt("hello vault", "pw");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(VaultStorage::decrypt(text, "pw"), "hello vault");

    // Characters outside the alphabet are skipped wherever they stand.
    std::string noisy;
    // Inserts a newline, a space, '=' and '*' before every fifth character, so padding signs
    // appear mid-text too.
    for (std::size_t i = 0; i < text.size(); ++i) noisy += std::string(i % 5 == 0 ? "\n =*" : "") + text[i];
    EXPECT_EQ(VaultStorage::decrypt(noisy, "pw"), "hello vault");

    std::string flipped = text;
    // The 11 plain bytes give 55 bytes and 76 characters. Character 60 encodes bytes 45 to 47,
    // inside the ciphertext, so the tag check fails.
    flipped[60] = flipped[60] == 'A' ? 'B' : 'A';
    const std::string emptyPlain = VaultStorage::encrypt("", "pw");
    // 44 bytes with no ciphertext make 15 three-byte groups, so 60 characters.
    EXPECT_EQ(emptyPlain.size(), 60u);
    // A 56-character prefix holds only 42 bytes, fewer than the 44-byte header. The encrypted
    // empty text and the empty string also decrypt to nothing.
    for (const std::string& bad : {flipped, text.substr(0, 56), emptyPlain, std::string()})
        EXPECT_EQ(VaultStorage::decrypt(bad, "pw"), std::nullopt) << bad;

    // Padding follows the length of the byte string (44 + n bytes).
    struct Padding {
        const char* plain;
        const char* tail;
    } paddings[] = {{"a", "A"}, {"ab", "=="}, {"abc", "="}, {"abcd", "A"}};
    for (const auto& p : paddings) {
        const std::string encoded = VaultStorage::encrypt(p.plain, "pw");
        // Counts the trailing '=' signs as the distance from the last other character to the end.
        const std::size_t pad = encoded.size() - encoded.find_last_not_of('=') - 1;
        EXPECT_EQ(pad, std::string(p.tail) == "A" ? 0u : std::strlen(p.tail)) << p.plain;
        EXPECT_EQ(VaultStorage::decrypt(encoded, "pw"), p.plain);
    }
}

TEST_F(VaultStorageTest, EmptySecretIsRefusedAndNothingWritten) {
    std::string error;
    EXPECT_FALSE(VaultStorage::store("pw", "k", "svc", "", &error));
    // The refusal comes before any file is made: neither the vault nor the index exists
    // afterwards.
    EXPECT_NE(error.find("empty secret"), std::string::npos);
    EXPECT_FALSE(VaultStorage::exists());
    EXPECT_EQ(fileMode(metaFile()), -1);
}

TEST_F(VaultStorageTest, DefaultPassPhraseComesFromTheSetting) {
    EXPECT_EQ(VaultStorage::defaultPassPhrase(), std::nullopt);
    EXPECT_STREQ(VaultStorage::kPassPhraseNotConfigured, "vault pass phrase not configured");
    ::setenv("KELVOX_VAULT_PASSPHRASE", "", 1);
    // An empty setting counts as not configured.
    EXPECT_EQ(VaultStorage::defaultPassPhrase(), std::nullopt);
    ::setenv("KELVOX_VAULT_PASSPHRASE", "deployment phrase", 1);
    ASSERT_EQ(VaultStorage::defaultPassPhrase(), "deployment phrase");
    ASSERT_TRUE(VaultStorage::store(*VaultStorage::defaultPassPhrase(), "vultr_api_key", "vultr", "key-1"));
    EXPECT_EQ(VaultStorage::retrieve("deployment phrase", "vultr_api_key"), "key-1");
}

TEST_F(VaultStorageTest, RemoveAndListing) {
    EXPECT_TRUE(VaultStorage::listEntries().empty());
    // Removing from a vault that does not exist yet returns false.
    EXPECT_FALSE(VaultStorage::remove("pw", "absent"));
    ASSERT_TRUE(VaultStorage::store("pw", "beta", "b", "v1"));
    ASSERT_TRUE(VaultStorage::store("pw", "Alpha", "a", "v2"));
    ASSERT_TRUE(VaultStorage::store("pw", "alpha", "", "v3"));

    auto entries = VaultStorage::listEntries();
    ASSERT_EQ(entries.size(), 3u);
    // Names are listed in byte order, so "Alpha" comes before "alpha" and both before "beta".
    EXPECT_EQ(entries[0].name, "Alpha");
    EXPECT_EQ(entries[1].name, "alpha");
    EXPECT_EQ(entries[2].name, "beta");
    EXPECT_EQ(entries[2].service, "b");
    EXPECT_FALSE(entries[2].created_at.empty());
    // store takes no description, so the entry lists it as empty.
    EXPECT_TRUE(entries[2].description.empty());

    const std::string vaultBefore = readTextFile(vaultFile());
    const std::string metaBefore = readTextFile(metaFile());
    // Removing an unknown name rewrites neither file.
    EXPECT_FALSE(VaultStorage::remove("pw", "gamma"));
    EXPECT_EQ(readTextFile(vaultFile()), vaultBefore);
    EXPECT_EQ(readTextFile(metaFile()), metaBefore);

    EXPECT_TRUE(VaultStorage::remove("any phrase at all", "beta"));
    EXPECT_EQ(VaultStorage::retrieve("pw", "beta"), std::nullopt);
    // Removal also drops the name from the index.
    EXPECT_FALSE(readJson(metaFile()).contains("beta"));
    EXPECT_EQ(VaultStorage::listEntries().size(), 2u);

    // initialize on an existing vault changes nothing, whatever the phrase.
    const std::string current = readTextFile(vaultFile());
    // initialize returns true on an existing vault and leaves it byte for byte as it was.
    EXPECT_TRUE(VaultStorage::initialize("other"));
    EXPECT_EQ(readTextFile(vaultFile()), current);
}

TEST_F(VaultStorageTest, DamagedFilesAreNeverOverwritten) {
    struct Case {
        const char* file;
        const char* content;
    } cases[] = {
        {"vault.json", "{\"entries\": {\"x\": "},
        {"vault.json", ""},
        {"vault_meta.json", "not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content);
        // Each case starts from a fresh data folder with one stored entry, then damages one file.
        test::removeTree(dataDir());
        ASSERT_TRUE(VaultStorage::store("pw", "kept", "", "value"));
        const std::string path = dataDir() + "/" + c.file;
        writeTextFile(path, c.content);

        std::string error;
        EXPECT_FALSE(VaultStorage::store("pw", "new", "", "value", &error));
        // The error names the damaged file but never includes the secret's value.
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
        EXPECT_EQ(error.find("value"), std::string::npos) << error;
        EXPECT_EQ(readTextFile(path), c.content);
        if (std::string(c.file) == "vault.json") {
            EXPECT_FALSE(VaultStorage::remove("pw", "kept", &error));
            EXPECT_EQ(readTextFile(path), c.content);
            // While vault.json is damaged, reads see no entries at all.
            EXPECT_EQ(VaultStorage::retrieve("pw", "kept"), std::nullopt);
            EXPECT_TRUE(VaultStorage::listEntries().empty());
        } else {
            // Removing a secret still works; the damaged index stays as it is.
            EXPECT_TRUE(VaultStorage::remove("pw", "kept"));
            EXPECT_EQ(readTextFile(path), c.content);
        }
    }
}

TEST_F(VaultStorageTest, VaultOfAnotherJsonTypeIsNotReplaced) {
    ASSERT_TRUE(VaultStorage::initialize("pw"));
    writeTextFile(vaultFile(), "[]");
    EXPECT_EQ(VaultStorage::retrieve("pw", "k"), std::nullopt);
    EXPECT_TRUE(VaultStorage::listEntries().empty());
    EXPECT_FALSE(VaultStorage::remove("pw", "k"));
    // store lets json::type_error from the array escape rather than returning false, and the file
    // keeps its content.
    EXPECT_THROW(VaultStorage::store("pw", "k", "", "v"), json::type_error);
    EXPECT_EQ(readTextFile(vaultFile()), "[]");
}

TEST_F(VaultStorageTest, FailedWriteIsReported) {
    // A plain file where the data folder belongs: nothing can be written.
    writeTextFile(dataDir(), "in the way");
    std::string error;
    EXPECT_FALSE(VaultStorage::store("pw", "b", "", "v", &error));
    // The error names the path that could not be written.
    EXPECT_NE(error.find(dataDir()), std::string::npos) << error;
    ApiRegistryEntry entry;
    EXPECT_FALSE(VaultStorage::saveApiRegistry("api", entry, &error));
    EXPECT_EQ(readTextFile(dataDir()), "in the way");
}

TEST_F(VaultStorageTest, ConcurrencyTwentyStoresLoseNothing) {
    constexpr int kThreads = 20;
    std::vector<std::thread> threads;
    std::vector<int> ok(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([i, &ok] {
            // Every thread stores a distinct name into the same two files, so each
            // read-modify-write must see the others' entries.
            ok[i] = VaultStorage::store("pw", "key" + std::to_string(i), "svc", "value" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << i;

    auto entries = VaultStorage::listEntries();
    // All twenty names survive in both the vault and the index.
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(readJson(metaFile()).size(), static_cast<std::size_t>(kThreads));
    for (int i : {0, 7, 19})
        EXPECT_EQ(VaultStorage::retrieve("pw", "key" + std::to_string(i)), "value" + std::to_string(i));
}

}  // namespace
}  // namespace kelvox
