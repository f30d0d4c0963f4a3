// Faces followed through the clips with the real engine: one track per appearance, at the right times, the
// same person's tracks alike and different people's not. Skipped when the models are not installed.
#include "ClipPaths.h"
#include "VideoFaces.h"

#include "AnalysisSettings.h"

#include "support/InstalledModels.h"

#include <gtest/gtest.h>

namespace {

using namespace quorvex::video;
using test_support::Clip;
using test_support::kAppearances;

class VideoFacesTest : public ::testing::TestWithParam<std::string> {
protected:
    // The engine is started once and shared by the cases of all clips. Without models the pointer
    // stays null, and SetUp skips each test before anything dereferences it.
    static void SetUpTestSuite()
    {
        if (!test_support::MissingModels().empty())
            return;
        sAnalyzer = new TFaceAnalyzer;
        // StartEngines returns its error as text; an empty string means success.
        ASSERT_EQ(quorvex::face::StartEngines(*sAnalyzer, true), "");
    }
    static void TearDownTestSuite()
    {
        // After a run without models this deletes a null pointer, which does nothing.
        delete sAnalyzer;
        sAnalyzer = nullptr;
    }
    void SetUp() override
    {
        if (const std::string lMissing = test_support::MissingModels(); !lMissing.empty())
            GTEST_SKIP() << lMissing;
    }

    // Each call has its own reader and tracker, so no track carries over from one clip to the
    // next; only the analyzer is shared. The tracks are asked for after the last frame has been
    // added.
    static std::vector<FaceTrack> Tracks(const std::string &aClip)
    {
        VideoReader lReader(aClip, quorvex::video::kDefaultSampleRate);
        VideoFaceTracker lTracker(*sAnalyzer);
        VideoFrame lFrame;
        while (lReader.Next(lFrame))
            lTracker.AddFrame(lFrame);
        return lTracker.Tracks();
    }

    static float Similarity(const FaceTrack &a, const FaceTrack &b)
    {
        // Both tracks must have a feature, which the caller asserts first. The copies provide
        // non-const bytes that live until MatchFace returns.
        std::vector<uint8_t> lA = *a.best.feature;
        std::vector<uint8_t> lB = *b.best.feature;
        // A score no real match is expected to give. It would pass the "less than 50" checks, so
        // the result of MatchFace is checked as well.
        float lScore = -1;
        EXPECT_TRUE(sAnalyzer->MatchFace({lA.data(), static_cast<int32_t>(lA.size())},
                                         {lB.data(), static_cast<int32_t>(lB.size())}, lScore));
        return lScore;
    }

    static TFaceAnalyzer *sAnalyzer;
};

TFaceAnalyzer *VideoFacesTest::sAnalyzer = nullptr;

TEST_P(VideoFacesTest, OneTrackPerAppearanceWithinHalfASecond)
{
    const std::vector<FaceTrack> lTracks = Tracks(Clip(GetParam()));
    // Besides checking the count, this guards the fixed indices 0 to 2 used below.
    ASSERT_EQ(lTracks.size(), std::size(kAppearances));
    for (size_t i = 0; i < lTracks.size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i + 1));
        EXPECT_NEAR(lTracks[i].start, kAppearances[i].start, 0.5);
        EXPECT_NEAR(lTracks[i].end, kAppearances[i].end, 0.5);
        ASSERT_TRUE(lTracks[i].best.feature.has_value());
        const IMG_RECT &lBox = lTracks[i].best.info.FaceRect;
        // The box must lie within the upright 640 x 480 picture, for the rotated clip too, and be
        // more than 40 pixels wide.
        EXPECT_TRUE(lBox.left >= 0 && lBox.top >= 0 && lBox.right <= test_support::kClipWidth &&
                    lBox.bottom <= test_support::kClipHeight && lBox.right - lBox.left > 40);
    }
    // One limit of 50 separates the pairs: the two tracks of A must reach it, and B must stay
    // below it against both.
    EXPECT_GE(Similarity(lTracks[0], lTracks[2]), 50.0f) << "A and A";
    EXPECT_LT(Similarity(lTracks[0], lTracks[1]), 50.0f) << "A and B";
    EXPECT_LT(Similarity(lTracks[1], lTracks[2]), 50.0f) << "B and A";
}

// GoogleTest allows no dots in test names, hence ClipTestName: "people.mp4" becomes "people_mp4".
INSTANTIATE_TEST_SUITE_P(Clips, VideoFacesTest, ::testing::Values("people.mp4", "people.webm", "rotated.mp4"),
                         test_support::ClipTestName);

}  // namespace
