// Face records and the feature-owning collection. Ownership mistakes (a double free, a leak, a use after free)
// show up under the sanitizer build; the checks here pin the pointers and counts.
#include "FaceModels.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// A feature buffer as extraction hands it out: a fresh malloc block.
uint8_t *NewFeature(const std::vector<uint8_t> &AData)
{
    // The block must come from malloc because the collection, like the tests, releases it with
    // free. Whoever receives the pointer has to free it or pass it to a collection. Callers here
    // always give at least one byte.
    auto *lBlock = static_cast<uint8_t *>(std::malloc(AData.size()));
    std::memcpy(lBlock, AData.data(), AData.size());
    return lBlock;
}

// The returned record carries a raw pointer, and copies of the record share it. A test must either
// add it to a collection or free it itself, but not both.
TFaceFullInfo ModelWith(const std::vector<uint8_t> &AData, int32_t AAge = 0)
{
    TFaceFullInfo lInfo;
    lInfo.Model.pbFeature = NewFeature(AData);
    lInfo.Model.lFeatureSize = static_cast<int32_t>(AData.size());
    // The sides follow from the age, so records with different ages also differ in their box: age
    // 40 gives 40, 41, 50, 51.
    lInfo.FaceRect = {AAge, AAge + 1, AAge + 10, AAge + 11};
    lInfo.FaceOrient = 2;
    lInfo.Age = AAge;
    lInfo.Gender = 1;
    lInfo.FaceID = u"face";
    lInfo.CardNo = u"card";
    lInfo.CameraID = u"camera";
    return lInfo;
}

std::vector<uint8_t> BytesOf(const TFaceFullInfo &AInfo)
{
    // Copies the bytes out, so the result stays valid after the record's buffer is freed. The
    // pointer must still be live and the size not negative.
    return {AInfo.Model.pbFeature, AInfo.Model.pbFeature + AInfo.Model.lFeatureSize};
}

// The face fields every record kind has: all four sides of the box, orientation, age and gender are 0.
template <typename TInfo> void ExpectNoFace(const TInfo &AInfo)
{
    // A template, because the base, full and unknown-face records are checked alike through their
    // equally named fields.
    EXPECT_EQ(AInfo.FaceRect.left, 0);
    EXPECT_EQ(AInfo.FaceRect.top, 0);
    EXPECT_EQ(AInfo.FaceRect.right, 0);
    EXPECT_EQ(AInfo.FaceRect.bottom, 0);
    EXPECT_EQ(AInfo.FaceOrient, 0);
    EXPECT_EQ(AInfo.Age, 0);
    EXPECT_EQ(AInfo.Gender, 0);
}

void ExpectEmptyRecord(const TFaceFullInfo &AInfo)
{
    EXPECT_EQ(AInfo.Model.pbFeature, nullptr);
    EXPECT_EQ(AInfo.Model.lFeatureSize, 0);
    EXPECT_TRUE(AInfo.FaceID.empty());
    EXPECT_TRUE(AInfo.CardNo.empty());
    EXPECT_TRUE(AInfo.CameraID.empty());
    ExpectNoFace(AInfo);
}

// A collection of three entries with distinct features {1,1}, {2,2,2}, {3,3,3,3}.
class FaceModelsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Length and content both depend on i, so a swapped or truncated feature shows up in the
        // byte comparisons. The age is i as well. The collection takes over each buffer, and
        // nothing here frees it.
        for (uint8_t i = 1; i <= 3; ++i) {
            FModels.AddModel(ModelWith(std::vector<uint8_t>(i + 1u, i), i));
        }
    }

    // A snapshot of the buffer addresses in entry order. Comparing two of them shows whether
    // entries were moved, replaced or copied, which equal bytes alone would not reveal.
    std::vector<const uint8_t *> Pointers() const
    {
        std::vector<const uint8_t *> lPointers;
        for (int32_t i = 0; i < FModels.GetCount(); ++i) {
            lPointers.push_back(FModels.GetFaceModel(i).Model.pbFeature);
        }
        return lPointers;
    }

    TFaceModels FModels;
};

TEST(FaceRecordsTest, BaseInfoInitZeroesEveryField)
{
    // Every field starts out different from zero, so one that Init forgets is noticed.
    TFaceBaseInfo lInfo{{1, 2, 3, 4}, 5, 6, 7};
    lInfo.Init();
    ExpectNoFace(lInfo);
}

TEST(FaceRecordsTest, FullInfoInitKeepsCameraAndFeature)
{
    TFaceFullInfo lInfo = ModelWith({9, 8, 7}, 40);
    uint8_t *lFeature = lInfo.Model.pbFeature;
    lInfo.Init();
    EXPECT_TRUE(lInfo.FaceID.empty());
    EXPECT_TRUE(lInfo.CardNo.empty());
    EXPECT_EQ(lInfo.CameraID, u"camera");
    ExpectNoFace(lInfo);
    // Init must neither free nor drop the feature: the record does not own it, and losing the
    // pointer here would leak the block.
    EXPECT_EQ(lInfo.Model.pbFeature, lFeature);
    EXPECT_EQ(lInfo.Model.lFeatureSize, 3);
    EXPECT_EQ(BytesOf(lInfo), (std::vector<uint8_t>{9, 8, 7}));
    // No collection took this buffer over, so the test has to release it.
    std::free(lFeature);
}

TEST(FaceRecordsTest, UnknownFaceInfoStartsEmpty)
{
    TUnknownFaceInfo lInfo;
    EXPECT_FALSE(lInfo.FFromPayCaream);
    EXPECT_TRUE(lInfo.FcareamID.empty());
    ExpectNoFace(lInfo);
    EXPECT_TRUE(lInfo.Feature.empty());
    EXPECT_TRUE(lInfo.bmp.Empty());
}

TEST(FaceRecordsTest, FreeUnknownFaceInfosDeletesEveryObjectAndEmptiesTheList)
{
    // The list holds plain pointers, and FreeUnknownFaceInfos takes over deleting them. Emptying
    // the list as well is what makes the second call below harmless.
    TUnknownFaceInfoList lList{new TUnknownFaceInfo, new TUnknownFaceInfo};
    lList[1]->Feature = "AAAA";
    FreeUnknownFaceInfos(lList);  // a leak or a double delete is reported by the sanitizer build
    EXPECT_TRUE(lList.empty());
    FreeUnknownFaceInfos(lList);
    EXPECT_TRUE(lList.empty());
}

TEST(FaceModelsEmptyTest, ClearOnAnEmptyCollectionDoesNothing)
{
    TFaceModels lModels;
    lModels.Clear();
    EXPECT_EQ(lModels.GetCount(), 0);
    // Index 0 is already out of range in an empty collection.
    ExpectEmptyRecord(lModels.GetFaceModel(0));
}

TEST(FaceModelsEmptyTest, AddModelTakesTheBufferOverWithoutCopying)
{
    TFaceModels lModels;
    const TFaceFullInfo lGiven = ModelWith({5, 6, 7}, 30);
    // The result is the index of the new entry, hence 0 and then 1. From here on the collection
    // owns the buffer, and lGiven must not free it.
    EXPECT_EQ(lModels.AddModel(lGiven), 0);
    EXPECT_EQ(lModels.AddModel(ModelWith({1})), 1);
    EXPECT_EQ(lModels.GetCount(), 2);

    const TFaceFullInfo lRead = lModels.GetFaceModel(0);
    EXPECT_EQ(lRead.Model.pbFeature, lGiven.Model.pbFeature);  // the same bytes, not a copy
    EXPECT_EQ(lRead.Model.lFeatureSize, 3);
    EXPECT_EQ(lRead.FaceID, u"face");
    EXPECT_EQ(lRead.CameraID, u"camera");
    EXPECT_EQ(lRead.Age, 30);
    lModels.Clear();  // frees the given block exactly once: the sanitizer build reports a leak or a double free
    EXPECT_EQ(lModels.GetCount(), 0);
}

TEST(FaceModelsEmptyTest, EntriesWithoutAFeatureAreRemovedWithoutARelease)
{
    TFaceModels lModels;
    lModels.AddModel(TFaceFullInfo{});
    lModels.AddModel(TFaceFullInfo{});
    // A null feature must pass through both Delete and Clear.
    lModels.Delete(0);
    EXPECT_EQ(lModels.GetCount(), 1);
    lModels.Clear();
    EXPECT_EQ(lModels.GetCount(), 0);
}

TEST_F(FaceModelsTest, OutOfRangeReadsGiveAnEmptyRecord)
{
    // With three entries, 3 is the first index past the end; the extreme values catch arithmetic
    // on the index done before the range check.
    for (const int32_t lIndex : {-1, 3, 4, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(lIndex);
        ExpectEmptyRecord(FModels.GetFaceModel(lIndex));
        ExpectEmptyRecord(FModels.GetItems(lIndex));
    }
}

TEST_F(FaceModelsTest, ReadersShareTheEntrysFeature)
{
    const TFaceFullInfo lByModel = FModels.GetFaceModel(1);
    const TFaceFullInfo lByItems = FModels.GetItems(1);
    // Both readers return a copy of the record but the same buffer. The collection still owns it,
    // so a reader must not free it, and the pointer ends with the entry.
    EXPECT_EQ(lByModel.Model.pbFeature, lByItems.Model.pbFeature);
    EXPECT_EQ(BytesOf(lByItems), (std::vector<uint8_t>{2, 2, 2}));
    EXPECT_EQ(lByItems.Age, 2);
}

TEST_F(FaceModelsTest, OutOfRangeDeleteChangesNothing)
{
    const auto lBefore = Pointers();
    for (const int32_t lIndex : {-1, 3, 100, INT_MIN}) {
        FModels.Delete(lIndex);
    }
    // Unlike the writers, which throw for a bad index, Delete ignores it silently.
    EXPECT_EQ(Pointers(), lBefore);
}

TEST_F(FaceModelsTest, DeleteShiftsTheLaterEntriesDown)
{
    const auto lBefore = Pointers();
    FModels.Delete(0);
    ASSERT_EQ(FModels.GetCount(), 2);
    // The remaining entries keep their old addresses: only the records move down, the feature
    // buffers are not copied.
    EXPECT_EQ(Pointers(), (std::vector<const uint8_t *>{lBefore[1], lBefore[2]}));
    EXPECT_EQ(BytesOf(FModels.GetItems(0)), (std::vector<uint8_t>{2, 2, 2}));
    EXPECT_EQ(BytesOf(FModels.GetItems(1)), (std::vector<uint8_t>{3, 3, 3, 3}));
    FModels.Delete(1);
    ASSERT_EQ(FModels.GetCount(), 1);
    // The entry deleted second was the original third one, so the original second is left.
    EXPECT_EQ(FModels.GetItems(0).Model.pbFeature, lBefore[1]);
}

TEST_F(FaceModelsTest, OutOfRangeWritesThrowAndChangeNothing)
{
    const auto lBefore = Pointers();
    // One value serves all six attempts. That works only because a throwing write does not take
    // the buffer over.
    TFaceFullInfo lValue = ModelWith({4});
    for (const int32_t lIndex : {-1, 3, INT_MAX}) {
        SCOPED_TRACE(lIndex);
        EXPECT_THROW(FModels.SetItems(lIndex, lValue), std::out_of_range);
        EXPECT_THROW(FModels.SetFaceModel(lIndex, lValue), std::out_of_range);
    }
    EXPECT_EQ(Pointers(), lBefore);
    std::free(lValue.Model.pbFeature);  // still the giver's: nothing took it over
}

TEST_F(FaceModelsTest, ReplacingAnEntryDoesNotReleaseItsFormerBuffer)
{
    // Must be read before the write: SetItems drops the old pointer without freeing it, so this
    // copy is the only way left to release that buffer.
    const TFaceFullInfo lFormer = FModels.GetItems(1);
    const TFaceFullInfo lValue = ModelWith({7, 7}, 70);
    FModels.SetItems(1, lValue);
    EXPECT_EQ(FModels.GetItems(1).Model.pbFeature, lValue.Model.pbFeature);
    EXPECT_EQ(FModels.GetItems(1).Age, 70);
    // Still readable (a use after free otherwise) and still the caller's to free (a double free otherwise).
    EXPECT_EQ(BytesOf(lFormer), (std::vector<uint8_t>{2, 2, 2}));
    std::free(lFormer.Model.pbFeature);

    const TFaceFullInfo lOther = ModelWith({8});
    // SetFaceModel follows the same rule as SetItems, so the replaced buffer is again the caller's
    // to free.
    const TFaceFullInfo lReplaced = FModels.GetFaceModel(0);
    FModels.SetFaceModel(0, lOther);
    EXPECT_EQ(FModels.GetFaceModel(0).Model.pbFeature, lOther.Model.pbFeature);
    std::free(lReplaced.Model.pbFeature);
}

TEST_F(FaceModelsTest, WritingBackARecordReadFromTheSameEntryLosesNothing)
{
    // The record read here holds the entry's own buffer. If SetItems released the former buffer,
    // this write would free the very block it stores.
    TFaceFullInfo lRead = FModels.GetItems(2);
    lRead.Age = 99;
    FModels.SetItems(2, lRead);
    EXPECT_EQ(FModels.GetCount(), 3);
    EXPECT_EQ(FModels.GetItems(2).Age, 99);
    EXPECT_EQ(FModels.GetItems(2).Model.pbFeature, lRead.Model.pbFeature);
    // Cleared at the end of the test: one release, no double free.
}

TEST_F(FaceModelsTest, AddModelsCopiesEveryFeatureIntoAFreshBlock)
{
    TFaceModels lCopy;
    // An entry already present shows that AddModels appends: the copies land at 1 to 3, which
    // explains the i + 1 below.
    lCopy.AddModel(ModelWith({42}));
    lCopy.AddModels(FModels);
    ASSERT_EQ(lCopy.GetCount(), 4);
    const auto lSource = Pointers();
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TFaceFullInfo lNew = lCopy.GetItems(i + 1);
        const TFaceFullInfo lOld = FModels.GetItems(i);
        EXPECT_NE(lNew.Model.pbFeature, lOld.Model.pbFeature);
        EXPECT_EQ(lNew.Model.lFeatureSize, lOld.Model.lFeatureSize);
        EXPECT_EQ(BytesOf(lNew), BytesOf(lOld));
        // Only the feature is compared as copied; the three identifiers must arrive empty although
        // the source records have them filled.
        EXPECT_TRUE(lNew.FaceID.empty());
        EXPECT_TRUE(lNew.CardNo.empty());
        EXPECT_TRUE(lNew.CameraID.empty());
    }
    EXPECT_EQ(Pointers(), lSource);  // the source keeps its own buffers

    // Frees the source buffers, so a copy that still shared one would now be read after its
    // release.
    FModels.Clear();  // the copies must survive the source
    EXPECT_EQ(BytesOf(lCopy.GetItems(3)), (std::vector<uint8_t>{3, 3, 3, 3}));
    EXPECT_EQ(BytesOf(lCopy.GetItems(0)), (std::vector<uint8_t>{42}));
}

TEST_F(FaceModelsTest, AddModelsGivesAFeaturelessEntryNoBlock)
{
    TFaceModels lSource;
    lSource.AddModel(TFaceFullInfo{});
    TFaceFullInfo lNegative;
    // A negative size must not be used as a length. The copy gets no block but keeps the -5
    // unchanged.
    lNegative.Model.lFeatureSize = -5;
    lSource.AddModel(lNegative);
    FModels.AddModels(lSource);
    ASSERT_EQ(FModels.GetCount(), 5);
    EXPECT_EQ(FModels.GetItems(3).Model.pbFeature, nullptr);
    EXPECT_EQ(FModels.GetItems(4).Model.pbFeature, nullptr);
    EXPECT_EQ(FModels.GetItems(4).Model.lFeatureSize, -5);
}

TEST_F(FaceModelsTest, AddModelsFromItselfDoublesTheEntriesWithCopies)
{
    // The collection grows while it is also the source. The pass has to stop after the three
    // original entries, giving 6, and must not read through references that growth can invalidate.
    FModels.AddModels(FModels);
    ASSERT_EQ(FModels.GetCount(), 6);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_NE(FModels.GetItems(i + 3).Model.pbFeature, FModels.GetItems(i).Model.pbFeature);
        EXPECT_EQ(BytesOf(FModels.GetItems(i + 3)), BytesOf(FModels.GetItems(i)));
    }
}

TEST_F(FaceModelsTest, AssignReplacesTheEntriesByCopies)
{
    TFaceModels lTarget;
    // Five bytes, a length none of the fixture's features has, so a leftover of this entry could
    // not pass for a copy.
    lTarget.AddModel(ModelWith({1, 2, 3, 4, 5}));
    lTarget.Assign(FModels);  // the former entry's buffer is released (a leak otherwise)
    ASSERT_EQ(lTarget.GetCount(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_NE(lTarget.GetItems(i).Model.pbFeature, FModels.GetItems(i).Model.pbFeature);
        EXPECT_EQ(BytesOf(lTarget.GetItems(i)), BytesOf(FModels.GetItems(i)));
    }
}

TEST_F(FaceModelsTest, AssignFromItselfLeavesItUnchanged)
{
    const int32_t lCount = FModels.GetCount();
    // Guards against a vacuous pass: with an empty collection both loops would check nothing.
    ASSERT_GT(lCount, 0);
    std::vector<std::vector<uint8_t>> lBefore;
    for (int32_t i = 0; i < lCount; ++i) {
        lBefore.push_back(BytesOf(FModels.GetItems(i)));
    }
    // Assign clears the target before copying. Here that is also the source, so without special
    // handling every entry would be lost.
    FModels.Assign(FModels);
    ASSERT_EQ(FModels.GetCount(), lCount);
    for (int32_t i = 0; i < lCount; ++i) {
        EXPECT_EQ(BytesOf(FModels.GetItems(i)), lBefore[i]) << i;
    }
}

TEST(FaceModelsVirtualTest, AssignClearsThroughTheVirtualClear)
{
    // Counts the calls and passes them on to the base, so the entries are still released properly.
    class TCountingModels : public TFaceModels {
    public:
        void Clear() override
        {
            ++FClears;
            TFaceModels::Clear();
        }
        int FClears = 0;
    };
    TCountingModels lTarget;
    TFaceModels lSource;
    lSource.AddModel(ModelWith({1}));
    lTarget.Assign(lSource);
    // Exactly one: Assign goes through the override, so a derived class that extends Clear also
    // sees the entries being replaced.
    EXPECT_EQ(lTarget.FClears, 1);
    EXPECT_EQ(lTarget.GetCount(), 1);
}

}  // namespace
