// The clips make_clips.sh writes before the video tests run (the VideoClips fixture).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace test_support {

inline std::string Clip(const std::string &aName)
{
    return std::string(QUORVEX_TEST_CLIPS) + "/" + aName;
}

// "people_mp4" for people.mp4: a test name for a case of each clip.
inline std::string ClipTestName(const ::testing::TestParamInfo<std::string> &aInfo)
{
    std::string lName = aInfo.param;
    std::replace(lName.begin(), lName.end(), '.', '_');
    return lName;
}

// What the clips show: person A from 0 to 2 s, nobody from 2 to 3 s, person B from 3 to 5 s, A again to 6 s.
struct Appearance {
    char person;
    double start;
    double end;
};
inline constexpr Appearance kAppearances[] = {{'A', 0.0, 2.0}, {'B', 3.0, 5.0}, {'A', 5.0, 6.0}};
inline constexpr int kClipWidth = 640;
inline constexpr int kClipHeight = 480;
inline constexpr double kClipSeconds = 6.0;

}  // namespace test_support
