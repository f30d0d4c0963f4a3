// Process settings of the programs that run the engine: the window and the command line (and the memory soak,
// which runs the command line in process). Not part of the engine library, which leaves its host's process
// as it is.
//
// Sleeping waits. OpenMP's threads (oneDNN's team) wait for each other by spinning for a while. Where other programs keep the
// cores busy, the partner a thread spins for has often lost its core: the six demo pictures took 24.4 s on two
// threads against 2.8 s on one (load average 2.7-4). Sleeping waits ("passive") cost little on a quiet machine
// (1.6-2.0 s against 1.6-1.9 s spinning) and keep two threads near one thread's time under load (3.0-3.7 s);
// a short spin (GOMP_SPINCOUNT 1000 to 30000) lands in between (3.7-18.5 s). The OpenMP runtime reads the
// setting once, in its own initialiser, before any code of ours runs: so a program started without it starts
// itself once more with it. A choice the user made (either variable set) is left alone.
#include "runtime/Threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace {

#if defined(__GLIBC__)
// Huge pages for the big blocks. Start-up writes tens of MB for the first time (the model files read, the
// detector's inputs, the networks' memories), and each first touch of a 4 KiB page is a page fault, which on
// this project's (virtual) machines costs some 15 us. With glibc's malloc asking for transparent huge pages, a
// fault maps 2 MiB: a whole `quorvex-cli analyze` of an 8 x 8 picture took 0.45 s instead of 0.87 s (median of
// 5, load average 5); with the weights cache's files keyed without decoding the weights, 6,700 faults and
// 0.54-0.57 s of CPU against 19,800 faults and 0.75-0.82 s (load average 8.5), which pays for the restart below
// (the libraries linked a second time, some 50 ms) several times over. glibc reads the setting in the dynamic
// loader, before any code of ours runs, so it too comes with the restart; it is asked for only where the system
// grants huge pages on request alone ("madvise"): where it gives them to every big block ("always") or to none
// ("never"), the setting changes nothing.
constexpr const char *kHugePagesTunable = "glibc.malloc.hugetlb=1";

bool HugePagesOnRequest()
{
    char lMode[128] = {};
    FILE *lFile = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
    if (!lFile)
        return false;
    const size_t lRead = std::fread(lMode, 1, sizeof lMode - 1, lFile);
    std::fclose(lFile);
    lMode[lRead] = '\0';
    return std::strstr(lMode, "[madvise]") != nullptr;
}

// OpenMP and glibc both read their settings before any code of ours runs (a pre-initialiser's setenv does not
// last: glibc's own initialiser sets the environment back to the one the process started with): a program
// started without them starts itself once more with them. glibc hands the program's arguments to the
// initialisers of .init_array.
[[gnu::constructor]] void RestartWithSettings(int, char **aArgv, char **)
{
    if (!aArgv)
        return;
    // Nobody to wait for with one thread.
    const bool lWaitsChosen =
        std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT") || quorvex::engine::DefaultThreads() == 1;
    const bool lTunablesChosen = std::getenv("GLIBC_TUNABLES") != nullptr || !HugePagesOnRequest();
    bool lRestart = false;
    if (!lWaitsChosen)
        lRestart |= setenv("OMP_WAIT_POLICY", "passive", 0) == 0;
    if (!lTunablesChosen)
        lRestart |= setenv("GLIBC_TUNABLES", kHugePagesTunable, 0) == 0;
    if (lRestart)
        execv("/proc/self/exe", aArgv);  // returns only on failure: then the program runs on as it is
}

// Big blocks back to the system. glibc raises its threshold for serving a block from the heap to the size of
// each big block freed, so after a few large pictures their buffers come from the heap, which then keeps the
// high-water mark of the largest ones: over the dev pictures the process grew 6 % in its first 300 pictures.
// A fixed threshold of 4 MiB (more than a 1000 x 1000 picture's rows) keeps the growth at 1 %, for 4 % more
// CPU time on the six demo pictures (at 128 KiB, glibc's starting value: 1 % and 10 %).
[[gnu::constructor]] void ReturnBigBlocks()
{
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}
#endif

}  // namespace
