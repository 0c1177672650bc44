// The bootstrap texts of the deploy profiles, checked as text only: the
// golden files, the profile choice, what the script may hold, and that bash
// reads the script without a syntax error (bash -n runs nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/CloudBootstrap.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// A source that checkDeploySource accepts; the table in the last test shows that the same
// repository fails with a 39-character or uppercase revision.
const DeploySource kSource{"https://git.example.org/team/kelvox.git", "0123456789abcdef0123456789abcdef01234567"};
// A password the profile builder accepts and that the golden files contain; the last test shows
// that empty, short, non-hex and uppercase passwords make the builder return an empty text.
const std::string kPassword = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// For example, "lamp-stack" reads <KELVOX_TEST_DATA>/cloud/lamp-stack.cloud-config.
std::string golden(const std::string& name) {
    return test::readTextFile(std::string(KELVOX_TEST_DATA) + "/cloud/" + name + ".cloud-config");
}

// The script of a cloud-config text: the lines of the literal block,
// without the document's six spaces.
std::string scriptOf(const std::string& text) {
    // Every text this is given contains a "runcmd:" line after the block, so the loop always ends
    // on that break, and lines after the block are never copied.
    std::string script;
    bool inBlock = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line == "runcmd:") break;
        // Lines shorter than six characters, such as blank lines in the script, are kept whole.
        // This runs before inBlock is set, so the "content: |" header itself is never copied.
        if (inBlock) script += (line.size() >= 6 ? line.substr(6) : line) + "\n";
        if (line == "    content: |") inBlock = true;
    }
    return script;
}

// Profile names match regardless of letter case, but not with leading or trailing spaces, with an
// underscore, or when unknown or empty; isBootstrapProfile must agree with whether text is
// produced, case by case.
TEST(CloudBootstrapTest, ProfilesMatchTheirGoldenTexts) {
    EXPECT_EQ(vultrDeployUserDataForProfile("agent-only", kSource, kPassword), golden("agent-only"));
    EXPECT_EQ(vultrDeployUserDataForProfile("lamp-stack", kSource, kPassword), golden("lamp-stack"));

    struct Case {
        std::string profile;
        std::string golden;  // "" for no bootstrap
    };
    const std::vector<Case> cases = {
        {"AGENT-ONLY", "agent-only"}, {"Lamp-Stack", "lamp-stack"}, {"agent-only ", ""}, {" lamp-stack", ""},
        {"agent_only", ""},           {"blank", ""},                {"", ""},
    };
    for (const Case& c : cases) {
        const std::string text = vultrDeployUserDataForProfile(c.profile, kSource, kPassword);
        // The profile is printed in quotes so that a failure caused by surrounding spaces is
        // visible.
        EXPECT_EQ(text, c.golden.empty() ? std::string() : golden(c.golden)) << '"' << c.profile << '"';
        EXPECT_EQ(isBootstrapProfile(c.profile), !c.golden.empty()) << c.profile;
    }
}

TEST(CloudBootstrapTest, ScriptsAreValidBashAndStartTheServiceOnlyAfterThePassword) {
    for (const char* profile : {"agent-only", "lamp-stack"}) {
        const std::string text = vultrDeployUserDataForProfile(profile, kSource, kPassword);
        // agent-only writes /root/bootstrap-kelvox.sh and lamp-stack writes
        // /root/bootstrap-lamp-kelvox.sh; the first letter is enough to tell the two profiles
        // apart.
        const std::string path = std::string("/root/bootstrap-") + (profile[0] == 'a' ? "" : "lamp-") + "kelvox.sh";
        // rfind starting at position 0 can only match at the start, so this checks that the text
        // begins with the header.
        EXPECT_EQ(text.rfind("#cloud-config\nwrite_files:\n  - path: " + path + "\n    permissions: '0700'\n", 0), 0u);
        EXPECT_TRUE(text.ends_with("runcmd:\n  - " + path + "\n")) << profile;

        const std::string script = scriptOf(text);
        const std::string dir = test::makeTempDir();
        test::writeTextFile(dir + "/script.sh", script);
        const test::ProcessResult syntax = test::runProcess("/bin/bash", {"-n", dir + "/script.sh"});
        // The temporary directory is removed before the exit code is checked, so a failing
        // expectation leaves no file behind.
        test::removeTree(dir);
        EXPECT_EQ(syntax.exitCode, 0) << profile << ": " << syntax.err;

        // Pinned and checked, the password set before the service starts,
        // the service on its own user, on the port the node is stored with.
        const auto at = [&](const std::string& needle) { return script.find(needle); };
        EXPECT_NE(at("git fetch -q --depth 1 '" + kSource.repository + "' '" + kSource.revision + "'"),
                  std::string::npos);
        // The order checks compare find positions; a missing first needle yields npos, which is
        // not less than any position, so the check fails.
        EXPECT_LT(at("git checkout -q --detach FETCH_HEAD"), at("[ \"$(git rev-parse HEAD)\" != '" + kSource.revision));
        EXPECT_LT(at("--set-master-key -"), at("systemctl enable --now kelvox.service"));
        EXPECT_NE(at("'User=kelvox'"), std::string::npos);
        EXPECT_NE(at("serve --host 0.0.0.0 --port 8080"), std::string::npos);
        EXPECT_EQ(at("git clone -"), std::string::npos);  // never an unpinned clone
    }
}

// An empty result from checkDeploySource means the source is accepted, and the builder must return
// an empty text exactly when the source is refused.
TEST(CloudBootstrapTest, OnlyACheckedSourceAndAProgramMadePasswordGoIntoAScript) {
    struct Case {
        DeploySource source;
        bool ok;
    };
    const std::string rev = kSource.revision;
    // Refused sources: an empty field, plain http, a scheme with no host, quotes, spaces or $( in
    // the repository, a branch name, a revision one character short, and an uppercase revision.
    const std::vector<Case> cases = {
        {kSource, true},
        {{kSource.repository, std::string(64, 'a')}, true},
        {{"", rev}, false},
        {{kSource.repository, ""}, false},
        {{"http://git.example.org/k.git", rev}, false},
        {{"https://", rev}, false},
        {{"https://x.org/k.git'; rm -rf / #", rev}, false},
        {{"https://x.org/k git", rev}, false},
        {{"https://x.org/$(id)", rev}, false},
        {{kSource.repository, "main"}, false},
        {{kSource.repository, rev.substr(0, 39)}, false},
        {{kSource.repository, "0123456789ABCDEF0123456789ABCDEF01234567"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkDeploySource(c.source).empty(), c.ok) << c.source.repository << " @ " << c.source.revision;
        EXPECT_EQ(vultrDeployUserDataForProfile("agent-only", c.source, kPassword).empty(), !c.ok);
    }
    for (const std::string& password : std::vector<std::string>{"", "short0123", "not-hex-at-all-but-long-enough", "ABCDEF0123456789ABCDEF"})
        EXPECT_EQ(vultrDeployUserDataForProfile("agent-only", kSource, password), "") << password;
}

}  // namespace
}  // namespace kelvox
