/*
 * Builds the cloud-init text for a new instance and checks the inputs that go into it. The public
 * entry point first checks the profile, the deploy source and the password. It then lets agentOnly
 * or lampStack assemble a Script: scriptHead, package lines, addCheckoutFolder, a fetchCondition
 * branch and addInstall. cloudConfig then wraps the Script's lines into YAML. The repository,
 * revision and password are pasted into single-quoted shell words, so checkDeploySource and the
 * hex check must pass before any script is built.
 */
#include "infra/CloudBootstrap.h"
#include "core/Text.h"

#include <cstdlib>
#include <vector>

namespace kelvox {

namespace {

// Upper bound on the repository URL in bytes; checkDeploySource rejects a 513-byte URL.
constexpr std::size_t kMaxRepositoryLength = 512;

// Runs after the "apt-get update" in scriptHead; both profiles need these packages to build the
// binary.
constexpr const char* kBuildPackages =
    "apt-get install -y build-essential cmake ninja-build pkg-config git nodejs libcurl4-openssl-dev "
    "libssl-dev libsqlite3-dev zlib1g-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev "
    "libcli11-dev";
constexpr const char* kLampPackages =
    "apt-get install -y apache2 mariadb-server php libapache2-mod-php php-mysql php-cli php-curl "
    "php-mbstring "
    "php-xml redis-server";
// Deleted and recreated on every run by addCheckoutFolder, so an earlier checkout never survives.
constexpr const char* kCheckout = "/opt/halcrest-ai";
// Failure messages are appended here, because the script exits before anything else could report
// them.
constexpr const char* kLog = "/root/kelvox-bootstrap.log";

// An empty string passes, so each caller also checks the length.
bool isLowerHex(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Characters a repository URL may hold: none of them means anything to the
// shell inside single quotes, and none ends the quotes.
bool isUrlChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~:/@%+").find(c) != std::string_view::npos;
}

// An unset variable gives an empty string, which checkDeploySource reports as "no source to
// deploy".
std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The script's lines, each with its indentation inside the script.
struct Script {
    std::vector<std::string> lines;
    // Only the script's own indentation is added here; cloudConfig adds six more spaces for the
    // YAML block.
    void add(int indent, const std::string& text) { lines.push_back(std::string(indent, ' ') + text); }
};

// A fresh, empty checkout folder as the working folder.
void addCheckoutFolder(Script& s) {
    // The steps depend on this order: remove the old checkout, make an empty folder, enter it and
    // init a repository that the shallow fetch can fill.
    s.add(0, "mkdir -p /opt");
    s.add(0, std::string("rm -rf ") + kCheckout);
    s.add(0, std::string("mkdir -p ") + kCheckout);
    s.add(0, std::string("cd ") + kCheckout);
    s.add(0, "git init -q");
}

// Check, build, install, the service user, the password, the unit and its
// start, at `indent`.
void addInstall(Script& s, int indent, const DeploySource& source, const std::string& password,
                const std::string& after) {
    const std::string& rev = source.revision;
    s.add(indent, "git checkout -q --detach FETCH_HEAD");
    // HEAD is always a full commit id, so it can equal `rev` only because checkDeploySource
    // demands a full 40- or 64-digit id; a short id would never match.
    s.add(indent, "if [ \"$(git rev-parse HEAD)\" != '" + rev + "' ]; then");
    s.add(indent + 2,
          std::string("echo \"checkout is not the pinned revision " + rev + "; nothing installed.\" >> ") +
              kLog);
    s.add(indent + 2, "exit 1");
    s.add(indent, "fi");
    s.add(indent,
          "bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DKELVOX_BUILD_TESTS=OFF -- kelvox");
    s.add(indent, "install -m 0755 build/kelvox /usr/local/bin/kelvox");
    s.add(indent,
          "id -u kelvox >/dev/null 2>&1 || useradd --system --create-home --home-dir /var/lib/kelvox "
          "--shell /usr/sbin/nologin kelvox");
    // The password goes in on stdin ("-"). The single quotes hold only because it is lower-case
    // hex. runuser runs the command as the kelvox user with HOME set, so the key lands under
    // /var/lib/kelvox.
    s.add(indent, "printf '%s\\n' '" + password +
                      "' | (cd /var/lib/kelvox && runuser -u kelvox -- env HOME=/var/lib/kelvox "
                      "/usr/local/bin/kelvox --set-master-key -)");
    // printf prints each quoted argument on its own line, so the continued lines write the unit
    // file one line per argument, and '' gives the blank lines between sections.
    s.add(indent, "printf '%s\\n' '[Unit]' 'Description=kelvox embedded server' \\");
    s.add(indent + 2, "'After=" + after + "' 'Wants=network-online.target' '' \\");
    s.add(indent + 2, "'[Service]' 'Type=simple' 'User=kelvox' 'Group=kelvox' \\");
    s.add(indent + 2, "'Environment=HOME=/var/lib/kelvox' 'WorkingDirectory=/var/lib/kelvox' \\");
    s.add(indent + 2, "'ExecStart=/usr/local/bin/kelvox serve --host 0.0.0.0 --port 8080' \\");
    s.add(indent + 2, "'Restart=on-failure' '' \\");
    s.add(indent + 2, "'[Install]' 'WantedBy=multi-user.target' \\");
    s.add(indent + 2, ">/etc/systemd/system/kelvox.service");
    s.add(indent, "systemctl daemon-reload");
    // This runs only after the master key has been set, so the service never starts without it.
    s.add(indent, "systemctl enable --now kelvox.service");
}

// The shallow fetch of the pinned revision, as the condition of an "if".
std::string fetchCondition(const DeploySource& source, bool negate) {
    // With negate set (agent-only), the body runs when the fetch fails; lamp-stack uses the plain
    // form and puts the install in the "then" branch. A failing fetch inside an "if" does not
    // trigger set -e.
    return std::string("if ") + (negate ? "! " : "") + "git fetch -q --depth 1 '" + source.repository +
           "' '" + source.revision + "'; then";
}

// Every script line gets six spaces so that it stays inside the "content: |" block scalar; a line
// added at indent 2 comes out with 8. The file is root-only (0700), and runcmd runs it once.
std::string cloudConfig(const std::string& scriptPath, const Script& script) {
    std::string text = "#cloud-config\nwrite_files:\n  - path: " + scriptPath +
                       "\n    permissions: '0700'\n    content: |\n";
    for (const std::string& line : script.lines) text += "      " + line + "\n";
    text += "runcmd:\n  - " + scriptPath + "\n";
    return text;
}

// set -euo pipefail makes any failing command outside a condition end the script. umask 077 keeps
// every file the script creates owner-only.
Script scriptHead() {
    Script s;
    s.add(0, "#!/bin/bash");
    s.add(0, "set -euo pipefail");
    s.add(0, "umask 077");
    s.add(0, "export DEBIAN_FRONTEND=noninteractive");
    s.add(0, "apt-get update");
    return s;
}

// A failed fetch exits with 0, so cloud-init records success and the build packages stay installed
// for a manual install.
std::string agentOnly(const DeploySource& source, const std::string& password) {
    Script s = scriptHead();
    s.add(0, kBuildPackages);
    addCheckoutFolder(s);
    s.add(0, fetchCondition(source, true));
    s.add(2, std::string(
                 "echo \"git clone failed (private repo?). Install manually; deps are already present.\" "
                 ">> ") +
                 kLog);
    s.add(2, "exit 0");
    s.add(0, "fi");
    addInstall(s, 0, source, password, "network-online.target");
    return cloudConfig("/root/bootstrap-kelvox.sh", s);
}

// Apache, MariaDB and Redis are enabled and started before the checkout, so they stay up even when
// the fetch fails and the "else" branch only logs.
std::string lampStack(const DeploySource& source, const std::string& password) {
    Script s = scriptHead();
    s.add(0, kLampPackages);
    s.add(0, kBuildPackages);
    s.add(0, "systemctl enable apache2 mariadb redis-server");
    s.add(0, "systemctl start apache2 mariadb redis-server");
    addCheckoutFolder(s);
    s.add(0, fetchCondition(source, false));
    addInstall(s, 2, source, password, "network-online.target apache2.service");
    s.add(0, "else");
    s.add(2,
          std::string("echo \"git clone failed; LAMP stack is ready. Install kelvox manually.\" >> ") + kLog);
    s.add(0, "fi");
    return cloudConfig("/root/bootstrap-lamp-kelvox.sh", s);
}

}  // namespace

// Reads the environment on every call; nothing is cached.
DeploySource deploySourceFromEnvironment() {
    return {envText("KELVOX_DEPLOY_REPOSITORY"), envText("KELVOX_DEPLOY_REVISION")};
}

std::string checkDeploySource(const DeploySource& source) {
    const std::string& repo = source.repository;
    if (repo.empty() || source.revision.empty())
        return "no source to deploy: set KELVOX_DEPLOY_REPOSITORY and KELVOX_DEPLOY_REVISION in the server's "
               "environment";
    if (repo.rfind("https://", 0) != 0 || repo.size() <= 8 || repo.size() > kMaxRepositoryLength)
        return "KELVOX_DEPLOY_REPOSITORY must be an https URL";
    for (char c : repo)
        if (!isUrlChar(c)) return "KELVOX_DEPLOY_REPOSITORY holds a character not allowed in a URL";
    if ((source.revision.size() != 40 && source.revision.size() != 64) || !isLowerHex(source.revision))
        return "KELVOX_DEPLOY_REVISION must be a full commit id (40 or 64 lower-case hex digits)";
    return {};
}

// Only the case is folded: " agent-only" with a leading space is no profile.
bool isBootstrapProfile(const std::string& profile) {
    const std::string name = asciiLower(profile);
    return name == "agent-only" || name == "lamp-stack";
}

// Every rejection returns an empty text. The password must be at least 16 lower-case hex digits,
// so it cannot end its single quotes in the script. The profile is lower-cased again to pick the
// builder.
std::string vultrDeployUserDataForProfile(const std::string& profile, const DeploySource& source,
                                          const std::string& adminPassword) {
    if (!isBootstrapProfile(profile) || !checkDeploySource(source).empty()) return {};
    if (adminPassword.size() < 16 || !isLowerHex(adminPassword)) return {};
    return asciiLower(profile) == "agent-only" ? agentOnly(source, adminPassword)
                                               : lampStack(source, adminPassword);
}

}  // namespace kelvox
