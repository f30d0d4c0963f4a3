// Track assembly: which faces of successive frames make one track, where tracks are cut, which face is the
// best. Features here are one byte naming the person; two features match when the bytes are equal.
#include "FaceTracks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorvex::video::FaceSighting;
using quorvex::video::FaceTrack;
using quorvex::video::Overlap;
using quorvex::video::TrackBuilder;

// The score depends on the first byte alone, so a feature may carry further bytes without changing
// who it matches. Both spans must hold at least one byte. This matcher gives an answer for any
// such pair, so the boxes come into play only when a feature is absent or the orientations differ.
std::optional<float> SameByte(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    return a[0] == b[0] ? 100.0f : 0.0f;
}

// A face at x (boxes 100 pixels wide) of person `who` (0: no feature).
FaceSighting Face(int32_t x, uint8_t who = 0, int32_t size = 100, double sharpness = 1)
{
    FaceSighting lFace;
    // The box runs from x to x + size and from 50 to 50 + size: Face(100, 1, 140) ends at 240 on
    // the right.
    lFace.info.FaceRect = {x, 50, x + size, 50 + size};
    lFace.info.FaceOrient = 1;
    if (who != 0)
        lFace.feature = std::vector<uint8_t>{who};
    lFace.sharpness = sharpness;
    return lFace;
}

// The face as the detector sees a head tilted past its orientation boundary: a feature unlike the upright one.
FaceSighting Turned(FaceSighting aFace)
{
    // Continuation compares features only between equal orientations, so a face with 3 instead of
    // 1 is judged by its box against a track last seen upright.
    aFace.info.FaceOrient = 3;
    return aFace;
}

struct Frame {
    double seconds;
    std::vector<FaceSighting> faces;
};

struct TrackCase {
    std::string name;
    std::vector<Frame> frames;
    // The order is that in which the tracks began, because Tracks() walks them as AddFrame
    // appended them.
    std::vector<std::pair<double, double>> tracks;  // start and end of each track, in order
};

class TrackCutTest : public ::testing::TestWithParam<TrackCase> {};

TEST_P(TrackCutTest, OneTrackPerUninterruptedAppearance)
{
    // The builder runs on its default settings, so the cases below depend on the default gap,
    // overlap and frame limits.
    TrackBuilder lBuilder(SameByte);
    for (const Frame &lFrame : GetParam().frames)
        lBuilder.AddFrame(lFrame.seconds, lFrame.faces);
    const std::vector<FaceTrack> lTracks = lBuilder.Tracks();
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(lTracks.size(), GetParam().tracks.size());
    for (size_t i = 0; i < lTracks.size(); ++i) {
        // Numbers count from 1 over the listed tracks only; a track dropped for too few frames
        // leaves no hole.
        EXPECT_EQ(lTracks[i].number, static_cast<int>(i + 1));
        EXPECT_DOUBLE_EQ(lTracks[i].start, GetParam().tracks[i].first) << "track " << i + 1;
        EXPECT_DOUBLE_EQ(lTracks[i].end, GetParam().tracks[i].second) << "track " << i + 1;
    }
}

// Boxes 100 wide that shift by 10 overlap by 90 / 110 = 0.82, enough to continue a track without
// features. In SomeoneElseInTheSamePlaceCuts the overlap is even larger, 95 / 105 = 0.90, yet the
// differing features cut. AnotherOrientationLetsTheBoxesDecide joins on that same overlap; the
// track then takes over the turned feature, which matches in the next frame. The gap cases hold
// the limit between 0.8 s, which is bridged although the boxes lie apart, and 1.2 s, which cuts.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackCutTest,
    ::testing::Values(
        TrackCase{"DriftingBoxWithoutFeatures",
                  {{0.0, {Face(100)}}, {0.2, {Face(110)}}, {0.4, {Face(125)}}, {0.6, {Face(140)}}},
                  {{0.0, 0.6}}},
        TrackCase{"BoxesApartWithoutFeatures",
                  {{0.0, {Face(100)}}, {0.2, {Face(100), Face(400)}}, {0.4, {Face(400)}}},
                  {{0.0, 0.2}, {0.2, 0.4}}},
        TrackCase{"AFaceInOneFrameAloneIsNoTrack",
                  {{0.0, {Face(100, 1)}}, {0.2, {Face(100, 1), Face(400, 2)}}, {0.4, {Face(100, 1)}}},
                  {{0.0, 0.4}}},
        TrackCase{"ShortGapKeepsTheTrack",
                  {{0.0, {Face(100, 1)}}, {0.2, {}}, {0.4, {}}, {0.8, {Face(300, 1)}}},
                  {{0.0, 0.8}}},
        TrackCase{"GapLongerThanTheSettingCuts",
                  {{0.0, {Face(100, 1)}}, {0.2, {Face(100, 1)}}, {1.4, {Face(100, 1)}}, {1.6, {Face(100, 1)}}},
                  {{0.0, 0.2}, {1.4, 1.6}}},
        TrackCase{"SomeoneElseInTheSamePlaceCuts",
                  {{0.0, {Face(100, 1)}}, {0.2, {Face(100, 1)}}, {0.4, {Face(105, 2)}}, {0.6, {Face(110, 2)}}},
                  {{0.0, 0.2}, {0.4, 0.6}}},
        TrackCase{"AnotherOrientationLetsTheBoxesDecide",
                  {{0.0, {Face(100, 1)}}, {0.2, {Turned(Face(105, 2))}}, {0.4, {Turned(Face(110, 2))}}},
                  {{0.0, 0.4}}},
        TrackCase{"TwoPeopleWhoCrossKeepTheirTracks",
                  {{0.0, {Face(100, 1), Face(400, 2)}},
                   {0.2, {Face(250, 2), Face(260, 1)}},
                   {0.4, {Face(400, 1), Face(100, 2)}}},
                  {{0.0, 0.4}, {0.0, 0.4}}}),
    [](const ::testing::TestParamInfo<TrackCase> &aInfo) { return aInfo.param.name; });

// Area times sharpness ranks the faces with a feature: 10000, 40000, 19600 * 3 = 58800 and 22500 *
// 1 = 22500, so the third frame wins. The last face would reach 40000 * 5 = 200000 but has no
// feature and cannot replace one that has.
TEST(TrackBuilderTest, CountsFramesAndKeepsTheLargestSharpestFaceWithAFeature)
{
    TrackBuilder lBuilder(SameByte);
    FaceSighting lLargeNoFeature = Face(100, 0, 200, 5);
    FaceSighting lSmallSharp = Face(100, 1, 100, 4);
    // AddFrame does not write its time into the sighting, so the test sets it here to tell later
    // which face was kept as best.
    lSmallSharp.seconds = 0.2;
    FaceSighting lLargeSharp = Face(100, 1, 140, 3);
    lLargeSharp.seconds = 0.4;
    FaceSighting lLargeBlurred = Face(100, 1, 150, 1);
    lLargeBlurred.seconds = 0.6;
    lBuilder.AddFrame(0.0, {Face(100, 1, 100, 1)});
    lBuilder.AddFrame(0.2, {lSmallSharp});
    lBuilder.AddFrame(0.4, {lLargeSharp});
    lBuilder.AddFrame(0.6, {lLargeBlurred});
    lBuilder.AddFrame(0.8, {lLargeNoFeature});
    const std::vector<FaceTrack> lTracks = lBuilder.Tracks();
    ASSERT_EQ(lTracks.size(), 1u);
    const FaceTrack &lTrack = lTracks[0];
    EXPECT_EQ(lTrack.frames, 5u);
    // The face without a feature still extends the track, by its box: 22500 / 40000 = 0.56 overlap
    // with the one before. It counts as a frame and moves the end, though it is not the best.
    EXPECT_DOUBLE_EQ(lTrack.end, 0.8);
    EXPECT_DOUBLE_EQ(lTrack.best.seconds, 0.4);
    EXPECT_EQ(lTrack.best.info.FaceRect.right, 240);
}

TEST(TrackBuilderTest, FeaturesThatCannotBeComparedFallBackToTheBoxes)
{
    // An empty result means "cannot tell", unlike a score of 0, which would forbid the match.
    // Continuation then goes on to the overlap.
    TrackBuilder lBuilder([](std::span<const uint8_t>, std::span<const uint8_t>) { return std::optional<float>(); });
    lBuilder.AddFrame(0.0, {Face(100, 1)});
    // Persons 1 and 2 end up in one track, because only the overlap of 90 / 110 counts here.
    lBuilder.AddFrame(0.2, {Face(110, 2)});
    lBuilder.AddFrame(0.4, {Face(500, 1)});
    // The far box starts a track of its own, too short to be listed.
    const std::vector<FaceTrack> lTracks = lBuilder.Tracks();
    ASSERT_EQ(lTracks.size(), 1u);
    EXPECT_EQ(lTracks[0].frames, 2u);
}

// KeepFeature stores every stride-th feature and, once there are too many, drops every other one
// and doubles the stride. After 20 frames the stride has reached 4, which leaves 0, 4, 8, 12 and
// 16. The first feature survives each thinning, since index 0 is never overwritten.
TEST(TrackBuilderTest, KeepsAFewFeaturesSpreadEvenlyAlongTheTrack)
{
    // Person 1 in 20 frames; the feature's second byte numbers the frame.
    TrackBuilder lBuilder(SameByte);
    for (uint8_t i = 0; i < 20; ++i) {
        FaceSighting lFace = Face(100, 1);
        // SameByte ignores this second byte, so the 20 features still match and the byte only
        // serves as a label. The feature exists because `who` is not 0.
        lFace.feature->push_back(i);
        lBuilder.AddFrame(0.2 * i, {lFace});
    }
    const std::vector<FaceTrack> lTracks = lBuilder.Tracks();
    ASSERT_EQ(lTracks.size(), 1u);
    std::vector<int> lFrames;
    for (const std::vector<uint8_t> &lFeature : lTracks[0].features)
        lFrames.push_back(lFeature[1]);
    EXPECT_EQ(lFrames, (std::vector<int>{0, 4, 8, 12, 16}));
}

struct OverlapCase {
    IMG_RECT a;
    IMG_RECT b;
    double overlap;
};

// Two squares of 100 that share a 5 x 10 strip give 50 / (100 + 100 - 50). Without any area the
// union is 0, and Overlap returns 0 instead of dividing. Area clamps each side by itself;
// otherwise the two negative sides of the box turned inside out would multiply to a positive 100.
TEST(OverlapTest, IntersectionOverUnion)
{
    const OverlapCase lCases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},   {{0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0},  // touching edges share nothing
        {{0, 0, 10, 10}, {20, 20, 30, 30}, 0.0}, {{0, 0, 10, 10}, {2, 2, 4, 4}, 4.0 / 100.0},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},      // no area at all
        {{10, 10, 0, 0}, {0, 0, 10, 10}, 0.0},  // turned inside out: no area
    };
    for (const OverlapCase &lCase : lCases) {
        EXPECT_DOUBLE_EQ(Overlap(lCase.a, lCase.b), lCase.overlap)
            << lCase.a.left << "," << lCase.a.top << " " << lCase.b.left << "," << lCase.b.top;
        // Overlap must not depend on the order of its arguments.
        EXPECT_DOUBLE_EQ(Overlap(lCase.b, lCase.a), lCase.overlap);
    }
}

}  // namespace
