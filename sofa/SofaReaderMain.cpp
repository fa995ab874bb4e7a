// The reader helper: reads one SOFA file and writes the outcome to its standard
// output for the process that started it (see SofaReader.h). One thread.

#include "sofa/SofaReader.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv)
{
#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
    // A file that talks the library into huge allocations fails here, not in
    // the machine's memory. (The sanitizers reserve far more address space.)
    constexpr rlim_t addressSpace = (rlim_t) 1 << 30;
    const rlimit limit{ addressSpace, addressSpace };
    setrlimit(RLIMIT_AS, &limit);
#endif

    // The path, or the headphone argument and the path.
    const bool headphones = argc == 3 && std::strcmp(argv[1], SofaReader::headphoneArgument) == 0;
    if (argc != 2 && ! headphones)
        return 2;

    // Lets the tests see what a reader that crashes does to the host.
    if (const char* fault = std::getenv("SFERAVOX_SOFA_READER_FAULT"))
    {
        if (std::strcmp(fault, "segv") == 0)
            std::raise(SIGSEGV);
        if (std::strcmp(fault, "abort") == 0)
            std::abort();
    }

    const auto contents = headphones ? SofaReader::Contents::headphoneResponses : SofaReader::Contents::hrirs;
    return SofaReader::serveRead(argv[argc - 1], STDOUT_FILENO, contents) == 0 ? 0 : 1;
}
