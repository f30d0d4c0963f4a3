// The command line's own parts of find and index: the progress line and Ctrl-C.
#include "Interrupt.h"
#include "Progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>

namespace {

using namespace quorvex::cli::find;

TEST(FindProgressTest, LineShowsCountsElapsedAndRemainingTime)
{
    using std::chrono::seconds;
    EXPECT_EQ(Progress::Line(12, 340, 25, seconds(14)), "12/340 pictures, 25 faces, 0:14 elapsed, about 6:22 left");
    EXPECT_EQ(Progress::Line(0, 3, 1, seconds(0)), "0/3 pictures, 1 face, 0:00 elapsed");
    EXPECT_EQ(Progress::Line(3, 3, 4, seconds(75)), "3/3 pictures, 4 faces, 1:15 elapsed");
    // With videos, their frames weigh as pictures in the time left: (2 + 198) of (5 + 400) in 20 s.
    EXPECT_EQ(Progress::Line(2, 5, 7, seconds(20), "pictures", {198, 400}),
              "2/5 files, 198/400 frames, 7 faces, 0:20 elapsed, about 0:20 left");

    std::ostringstream lNotTerminal;
    Progress lQuiet(lNotTerminal, false);
    lQuiet.Update(1, 2, 3);
    lQuiet.Finish();
    EXPECT_TRUE(lNotTerminal.str().empty());
}

TEST(FindInterruptTest, CtrlCIsCaughtWhileTheGuardLives)
{
    {
        const InterruptGuard lGuard;
        EXPECT_FALSE(InterruptGuard::Requested());
        std::raise(SIGINT);
        EXPECT_TRUE(InterruptGuard::Requested());
    }
    struct sigaction lCurrent {};
    sigaction(SIGINT, nullptr, &lCurrent);
    EXPECT_EQ(lCurrent.sa_handler, SIG_DFL);
}

}  // namespace
