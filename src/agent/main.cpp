// Entry point: hands over to the command line in the library, which also
// initialises the libraries it uses.
#include <malloc.h>

#include "agent/Cli.h"

int main(int argc, char** argv) {
    // The server runs up to a few hundred worker threads; with an allocator
    // arena per thread, memory freed after a large reply stays with idle
    // threads' arenas. A few shared arenas give it back.
    mallopt(M_ARENA_MAX, 4);
    // Blocks from 256 KB on (a large reply, a file read whole) are mapped
    // apart and unmapped when freed. Left alone, the allocator raises this
    // limit after such a free, and later large blocks then sit in the heap,
    // where a few small live blocks around them keep the memory from going back.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return kelvox::runCommandLine(argc, argv);
}
