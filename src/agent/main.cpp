// Entry point: hands over to the command line in the library, which also
// initialises the libraries it uses.
#include <malloc.h>

#include "agent/Cli.h"

int main(int argc, char** argv) {
    // The server runs up to a few hundred worker threads; with an allocator
    // arena per thread, memory freed after a large reply stays with idle
    // threads' arenas. A few shared arenas give it back.
    mallopt(M_ARENA_MAX, 4);
    return kelvox::runCommandLine(argc, argv);
}
