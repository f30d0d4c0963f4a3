// The one overlap measure and the one association rule the detectors, the tracker and the attribute smoother
// share.
#include "runtime/Boxes.h"

#include "CommonDefs.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quorvex::engine;

namespace {

TEST(Iou, MeasuresOverlapOfEveryBoxType)
{
    const struct {
        const char *name;
        BoxEdges a, b;
        double expected;
    } lCases[] = {
        {"same box", {0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
        {"apart", {0, 0, 10, 10}, {20, 0, 30, 10}, 0.0},
        {"touching edges", {0, 0, 10, 10}, {10, 0, 20, 10}, 0.0},
        {"half shifted", {0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0},
        {"one inside the other", {0, 0, 10, 10}, {2, 2, 7, 7}, 25.0 / 100.0},
        {"two empty boxes", {5, 5, 5, 5}, {5, 5, 5, 5}, 0.0},  // no division by a zero union
        {"an empty box in a full one", {5, 5, 5, 5}, {0, 0, 10, 10}, 0.0},
    };
    for (const auto &lCase : lCases) {
        EXPECT_DOUBLE_EQ(Iou(lCase.a, lCase.b), lCase.expected) << lCase.name;
        EXPECT_DOUBLE_EQ(Iou(lCase.b, lCase.a), lCase.expected) << lCase.name << ", swapped";
    }
    EXPECT_DOUBLE_EQ(Iou(IMG_RECT{0, 0, 10, 10}, IMG_RECT{5, 0, 15, 10}), 50.0 / 150.0);
    EXPECT_DOUBLE_EQ(Iou(cv::Rect(0, 0, 10, 10), cv::Rect(5, 0, 10, 10)), 50.0 / 150.0);
    EXPECT_DOUBLE_EQ(Iou(cv::Rect(3, 3, 0, 0), cv::Rect(3, 3, 0, 0)), 0.0);
}

TEST(AssociateBoxes, BestOverlapFirstWhateverTheOrderOfTheFaces)
{
    const std::vector<BoxEdges> lEarlier{{0, 0, 10, 10}, {10, 0, 20, 10}};
    // The first current face overlaps the second earlier one most (0.43) but the second current face is that
    // box exactly: the exact pair wins, and the first face falls back to the other box (0.25).
    const std::vector<BoxEdges> lCurrent{{6, 0, 16, 10}, {10, 0, 20, 10}};
    EXPECT_EQ(AssociateBoxes(lEarlier, lCurrent, 0.2), (std::vector<size_t>{0, 1}));
    const std::vector<BoxEdges> lReversed{lCurrent[1], lCurrent[0]};
    EXPECT_EQ(AssociateBoxes(lEarlier, lReversed, 0.2), (std::vector<size_t>{1, 0}));
}

TEST(AssociateBoxes, ThresholdTiesAndEmptyLists)
{
    const std::vector<BoxEdges> lEarlier{{0, 0, 10, 10}, {10, 0, 20, 10}};
    const std::vector<BoxEdges> lBetween{{5, 0, 15, 10}};  // 1/3 with each
    EXPECT_EQ(AssociateBoxes(lEarlier, lBetween, 0.3), (std::vector<size_t>{0}))
        << "a tie goes to the box listed first";
    EXPECT_EQ(AssociateBoxes(lEarlier, lBetween, 0.34), (std::vector<size_t>{kUnmatched})) << "below the threshold";
    const std::vector<BoxEdges> lTwoOnOne{{0, 0, 10, 10}, {1, 0, 11, 10}};
    EXPECT_EQ(AssociateBoxes(std::vector<BoxEdges>{{0, 0, 10, 10}}, lTwoOnOne, 0.3),
              (std::vector<size_t>{0, kUnmatched}))
        << "an earlier box continues one face only";
    EXPECT_EQ(AssociateBoxes(std::vector<BoxEdges>{}, lBetween, 0.3), (std::vector<size_t>{kUnmatched}));
    EXPECT_TRUE(AssociateBoxes(lEarlier, std::vector<BoxEdges>{}, 0.3).empty());
}

}  // namespace
