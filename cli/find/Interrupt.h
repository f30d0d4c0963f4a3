// Ctrl-C during a long run: the first stops the run cleanly at the next picture (what was indexed stays), a
// second one ends the program at once, as usual.
#pragma once

namespace quorvex::cli::find {

// Catches SIGINT while it lives and restores the previous handling after.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

    // True once SIGINT arrived while a guard was alive.
    static bool Requested();
};

}  // namespace quorvex::cli::find
