/*
 * Turns SIGINT into an atomic flag that a long run can poll; the constructor clears it and
 * installs the handler, and the destructor puts back the saved action.
 */
#include "Interrupt.h"

#include <atomic>
#include <csignal>

namespace quorvex::cli::find {

namespace {

std::atomic<bool> gRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A single slot, so only one guard may live at a time.
struct sigaction gPrevious {};

extern "C" void OnInterrupt(int)
{
    gRequested.store(true);
}

}  // namespace

InterruptGuard::InterruptGuard()
{
    gRequested.store(false);
    struct sigaction lAction {};
    lAction.sa_handler = OnInterrupt;
    sigemptyset(&lAction.sa_mask);
    lAction.sa_flags = SA_RESETHAND;  // the second Ctrl-C gets the default handling
    sigaction(SIGINT, &lAction, &gPrevious);
}

InterruptGuard::~InterruptGuard()
{
    sigaction(SIGINT, &gPrevious, nullptr);
}

bool InterruptGuard::Requested()
{
    return gRequested.load();
}

}  // namespace quorvex::cli::find
