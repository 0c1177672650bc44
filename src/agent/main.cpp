// Entry point: hands over to the command line in the library, which also
// initialises the libraries it uses.
#include "agent/Cli.h"

int main(int argc, char** argv) {
    return kelvox::runCommandLine(argc, argv);
}
