// Entry point: initialise process-wide libraries, then hand over to the
// command line in the library.
#include <curl/curl.h>

#include "agent/Cli.h"

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int code = kelvox::runCommandLine(argc, argv);
    curl_global_cleanup();
    return code;
}
