#pragma once
// Offline package fixtures for the install tests: a tiny wheel in a folder
// pip reads with --no-index, the settings that keep pip and npm off the
// network and away from the machine's own configuration.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/ProcessRunner.h"
#include "support/TestEnv.h"

namespace kelvox::test {

// Builds wheel `name` 1.0 (module `name` with VALUE = 42) into `folder`.
inline bool makeWheel(const std::string& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    const std::string script =
        "import base64, hashlib, sys, zipfile\n"
        "name, folder = sys.argv[1], sys.argv[2]\n"
        "files = {name + '/__init__.py': 'VALUE = 42\\n',\n"
        "  name + '-1.0.dist-info/METADATA': 'Metadata-Version: 2.1\\nName: ' + name + '\\nVersion: "
        "1.0\\n',\n"
        "  name + '-1.0.dist-info/WHEEL': 'Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: "
        "true\\nTag: py3-none-any\\n'}\n"
        "record = ''\n"
        "for p, t in files.items():\n"
        "    d = base64.urlsafe_b64encode(hashlib.sha256(t.encode()).digest()).rstrip(b'=').decode()\n"
        "    record += p + ',sha256=' + d + ',' + str(len(t.encode())) + '\\n'\n"
        "record += name + '-1.0.dist-info/RECORD,,\\n'\n"
        "files[name + '-1.0.dist-info/RECORD'] = record\n"
        "with zipfile.ZipFile(folder + '/' + name + '-1.0-py3-none-any.whl', 'w') as z:\n"
        "    for p, t in files.items(): z.writestr(p, t)\n";
    writeTextFile(folder + "/make_wheel.py", script);
    return runProgram("", {"python3", folder + "/make_wheel.py", name, folder}, 60).exitCode == 0;
}

// pip finds packages only in `wheels`; npm stays offline with its cache in `cache`.
inline void setOfflineInstallEnvironment(const std::string& wheels, const std::string& cache) {
    ::setenv("PIP_CONFIG_FILE", "/dev/null", 1);
    ::setenv("PIP_NO_INDEX", "1", 1);
    ::setenv("PIP_FIND_LINKS", wheels.c_str(), 1);
    ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
    ::setenv("npm_config_offline", "true", 1);
    ::setenv("npm_config_audit", "false", 1);
    ::setenv("npm_config_fund", "false", 1);
    ::setenv("npm_config_update_notifier", "false", 1);
    ::setenv("npm_config_cache", cache.c_str(), 1);
    ::setenv("PYTHONUNBUFFERED", "1", 1);
}

}  // namespace kelvox::test
