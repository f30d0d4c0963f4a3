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

#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

namespace {

#if defined(__GLIBC__)
// glibc hands the program's arguments to the initialisers of .init_array.
[[gnu::constructor]] void RestartWithSleepingWaits(int, char **aArgv, char **)
{
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT") || !aArgv)
        return;
    if (quorvex::engine::DefaultThreads() == 1)  // nobody to wait for
        return;
    if (setenv("OMP_WAIT_POLICY", "passive", 0) == 0)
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
