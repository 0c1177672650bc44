#include "agent/Cli.h"

#include <cstdio>

#include "core/Logger.h"

namespace kelvox {

int runCommandLine(int argc, char** argv) {
    initLogger();
    std::fprintf(stderr, "kelvox: the command line is not built yet\n");
    return 1;
}

}  // namespace kelvox
