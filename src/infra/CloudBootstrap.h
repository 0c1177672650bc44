#pragma once
// The bootstrap text a new cloud instance runs on its first start: a
// cloud-init "cloud-config" document that writes one root-only shell script
// and runs it once. The script installs the build tools, fetches this
// program's source at one pinned revision (and checks that the checkout is
// that commit), builds it, installs /usr/local/bin/kelvox, sets the
// deployment's administrator password with `kelvox --set-master-key` and only
// then starts the systemd service, which runs as its own system user
// "kelvox" (home /var/lib/kelvox) and serves on 0.0.0.0:8080.
//
// Profiles (case-insensitive, nothing trimmed): "agent-only"; "lamp-stack"
// (Apache, MariaDB, PHP and Redis first, the service ordered after Apache).
// Any other name gives the empty text: the instance gets no bootstrap.
//
// No text of a request reaches the script: the repository and revision come
// from the server's environment (checked by checkDeploySource) and the
// password is program-made hex. Pure functions; any thread may call.
#include <string>

namespace kelvox {

struct DeploySource {
    std::string repository;  // https URL of the source repository
    std::string revision;    // full commit id (40 or 64 lower-case hex digits)
};

// KELVOX_DEPLOY_REPOSITORY and KELVOX_DEPLOY_REVISION of the environment.
DeploySource deploySourceFromEnvironment();
// Empty when the source can go into a script; otherwise why not.
std::string checkDeploySource(const DeploySource& source);

// True for the profiles that have a bootstrap text.
bool isBootstrapProfile(const std::string& profile);

// The profile's cloud-config text, or "" for a name that is no profile.
// `source` must pass checkDeploySource and `adminPassword` be hex; otherwise
// the result is "" too.
std::string vultrDeployUserDataForProfile(const std::string& profile, const DeploySource& source,
                                          const std::string& adminPassword);

}  // namespace kelvox
