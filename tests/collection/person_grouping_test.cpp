// Grouping faces into persons: the pair search, the grouping rule and its keeping of persons, on made-up
// descriptors scored as the recognition library scores them (falling with the distance).
#include "Collection.h"
#include "NearFaces.h"
#include "PersonGrouping.h"
#include "SqliteStore.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

namespace {

using namespace quorvex::collection;
namespace fs = std::filesystem;

using Descriptor = std::array<float, kDescriptorLength>;

Descriptor Along(float aFirst)
{
    Descriptor lValues{};
    lValues[0] = aFirst;
    return lValues;
}

// 100 at distance 0, 50 at distance 0.5 (the line for two adults), 0 from distance 1 on.
std::optional<float> LinearScore(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    const float *x = reinterpret_cast<const float *>(a.data() + kDescriptorOffset);
    const float *y = reinterpret_cast<const float *>(b.data() + kDescriptorOffset);
    float lSum = 0;
    for (size_t i = 0; i < kDescriptorLength; ++i)
        lSum += (x[i] - y[i]) * (x[i] - y[i]);
    return std::max(0.0f, 100.0f - 100.0f * std::sqrt(lSum));
}

const SimilarityCurve &Curve()
{
    static const SimilarityCurve lCurve(LinearScore);
    return lCurve;
}

struct Made {
    FeatureMatrix faces;
    std::vector<GroupingFace> info;

    // A face at this first value, in a picture of its own unless one is named.
    Made &Add(float aFirst, std::optional<size_t> aPicture = {}, float aAge = NAN, int64_t aPerson = 0)
    {
        return Add(Along(aFirst), aPicture, aAge, aPerson);
    }
    Made &Add(const Descriptor &aValues, std::optional<size_t> aPicture = {}, float aAge = NAN, int64_t aPerson = 0)
    {
        faces.Add(quorvex::face::FeatureBytes(aValues));
        info.push_back({aPicture.value_or(1000 + info.size()), aAge, aPerson});
        return *this;
    }
    std::vector<int64_t> Group(bool aRegroup = false) const { return GroupPersons(faces, info, Curve(), aRegroup); }
    // Keeps a grouping as the index does.
    void Keep(const std::vector<int64_t> &aPersons)
    {
        for (size_t i = 0; i < aPersons.size(); ++i)
            info[i].person = aPersons[i];
    }
};

TEST(PersonGroupingTest, CurveFollowsTheLibrarysScore)
{
    EXPECT_NEAR(Curve().AtSquaredDistance(0.0f), 100.0f, 1e-3);
    EXPECT_NEAR(Curve().AtSquaredDistance(0.3f * 0.3f), 70.0f, 0.05);
    EXPECT_NEAR(std::sqrt(Curve().SquaredDistanceFor(50.0f)), 0.5f, 1e-3);
    EXPECT_NEAR(std::sqrt(Curve().SquaredDistanceFor(85.0f)), 0.15f, 1e-3);
    EXPECT_EQ(Curve().AtSquaredDistance(9.0f), 0.0f);
}

// The blocked product against the plain sum, on sizes that fill no tile or panel evenly, with a row that holds
// a value that is not a number; multiplying every value and the leading axes first alike. With a row far out,
// the scaling is coarse; without it, fine enough that the product itself decides which pairs are measured.
class PairSearchTest : public ::testing::TestWithParam<std::tuple<PairPlan, bool>> {};

INSTANTIATE_TEST_SUITE_P(Plans, PairSearchTest,
                         ::testing::Combine(::testing::Values(PairPlan::kEveryValue, PairPlan::kLeadingAxes),
                                            ::testing::Bool()));

TEST_P(PairSearchTest, FindsExactlyThePairsWithinTheRadius)
{
    const auto [lPlan, lFarRow] = GetParam();
    std::mt19937 lRandom(7);
    std::normal_distribution<float> lNoise(0.0f, 0.035f);
    FeatureMatrix lMatrix;
    for (size_t i = 0; i < 37; ++i) {
        Descriptor lValues{};
        for (float &v : lValues)
            v = lNoise(lRandom);
        lValues[0] += static_cast<float>(i % 5);  // five loose clumps
        if (i == 20)
            lValues[3] = NAN;
        if (i == 30 && lFarRow)  // far out: the pair search scales every value to fit it
            for (float &v : lValues)
                v *= 40.0f;
        lMatrix.Add(quorvex::face::FeatureBytes(lValues));
    }
    std::vector<size_t> lRows(37);
    std::iota(lRows.begin(), lRows.end(), size_t{0});
    const DescriptorBlock lBlock(lMatrix, lRows);
    const float lRadius = 0.6f * 0.6f;
    std::set<std::pair<uint32_t, uint32_t>> lExpected, lFound;
    for (uint32_t a = 0; a < 37; ++a)
        for (uint32_t b = a + 1; b < 37; ++b)
            if (SquaredDistanceOf(lBlock, a, lBlock, b) <= lRadius)
                lExpected.emplace(a, b);
    for (const NearPair &lPair : NearPairsWithin(lBlock, lRadius, lPlan))
        EXPECT_TRUE(lFound.emplace(lPair.a, lPair.b).second) << "a pair given twice";
    EXPECT_FALSE(lExpected.empty());
    EXPECT_EQ(lFound, lExpected);
    EXPECT_FALSE(lFound.count({0, 20}) || lFound.count({20, 25}));

    const std::vector<size_t> lFirst(lRows.begin(), lRows.begin() + 11);
    const DescriptorBlock lLeft(lMatrix, lFirst);
    std::set<std::pair<uint32_t, uint32_t>> lBetween, lBetweenExpected;
    for (uint32_t a = 0; a < 11; ++a)
        for (uint32_t b = 0; b < 37; ++b)
            if (SquaredDistanceOf(lLeft, a, lBlock, b) <= lRadius)
                lBetweenExpected.emplace(a, b);
    for (const NearPair &lPair : NearPairsBetween(lLeft, lBlock, lRadius, lPlan))
        lBetween.emplace(lPair.a, lPair.b);
    EXPECT_EQ(lBetween, lBetweenExpected);
}

TEST(PersonGroupingTest, FacesThatSupportEachOtherFormPersonsAndLoneFacesStayAlone)
{
    Made lMade;
    for (float v : {0.0f, 0.05f, 0.1f, 0.08f})
        lMade.Add(v);
    for (float v : {5.0f, 5.1f, 5.05f})
        lMade.Add(v);
    lMade.Add(10.0f);
    const std::vector<int64_t> lPersons = lMade.Group();
    EXPECT_EQ(lPersons, (std::vector<int64_t>{1, 1, 1, 1, 2, 2, 2, 0}));
}

TEST(PersonGroupingTest, TwoFacesOfOnePictureNeverShareAPerson)
{
    Made lMade;
    lMade.Add(0.0f, 1).Add(0.01f, 1).Add(0.02f, 2);
    const std::vector<int64_t> lPersons = lMade.Group();
    EXPECT_NE(lPersons[0], lPersons[1]);
    EXPECT_GT(lPersons[2], 0);
    EXPECT_TRUE(lPersons[2] == lPersons[0] || lPersons[2] == lPersons[1]);
}

// A face between two people is near enough to one face of each; chaining edges would make them one person.
TEST(PersonGroupingTest, OneLookAlikeDoesNotMergeTwoPeople)
{
    Made lMade;
    for (float v : {0.0f, 0.02f, 0.04f, 0.06f, 0.08f})
        lMade.Add(v);
    lMade.Add(0.32f);  // like the first person, and like the second's nearest face
    for (float v : {0.6f, 0.62f, 0.64f, 0.66f, 0.68f})
        lMade.Add(v);
    const std::vector<int64_t> lPersons = lMade.Group();
    EXPECT_GT(lPersons[0], 0);
    EXPECT_GT(lPersons[6], 0);
    EXPECT_NE(lPersons[0], lPersons[6]);
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(lPersons[i], lPersons[0]);
    for (size_t i = 7; i < 11; ++i)
        EXPECT_EQ(lPersons[i], lPersons[6]);
}

// Children's faces look alike to the descriptor: a pair that two adults' similarity would join stays apart.
TEST(PersonGroupingTest, ChildrenNeedTheStricterLine)
{
    Made lAdults, lChildren;
    lAdults.Add(0.0f, {}, 30).Add(0.3f, {}, 32);
    lChildren.Add(0.0f, {}, 8).Add(0.3f, {}, 9);
    EXPECT_EQ(lAdults.Group(), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(lChildren.Group(), (std::vector<int64_t>{0, 0}));
}

// Strangers above the line are the rule among look-alikes: two faces alone start a person there only well
// above it, while a face joins a person at the line, where the person's faces vouch for it together. A pair of
// faces that stand out from everybody else's starts a person at the line.
TEST(PersonGroupingTest, APersonStartsFromAPairWellAboveTheLineInACrowd)
{
    Made lCrowded, lApart, lJoining, lChildren;
    // Six look-alikes about the first face, each at 45 with it and at 22 with each other.
    lCrowded.Add(0.0f).Add(0.4f);  // 60: above the line of 50, not well above it
    for (size_t d = 1; d <= 6; ++d) {
        Descriptor lLookAlike{};
        lLookAlike[d] = 0.55f;
        lCrowded.Add(lLookAlike);
    }
    lApart.Add(0.0f).Add(0.4f).Add(5.0f);
    lJoining.Add(0.0f).Add(0.1f).Add(0.45f);       // the third face scores 55 and 65 with the person's two
    lChildren.Add(0.0f, {}, 8).Add(0.12f, {}, 9);  // 88: above the children's own line, which asks more
    EXPECT_EQ(lCrowded.Group(), std::vector<int64_t>(8, 0));
    EXPECT_EQ(lApart.Group(), (std::vector<int64_t>{1, 1, 0}));
    EXPECT_EQ(lJoining.Group(), (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(lChildren.Group(), (std::vector<int64_t>{1, 1}));
}

// The crowd about a new face is the whole collection's, kept persons included: a new pair among look-alikes
// that were grouped before needs what it would need in a regrouping.
TEST(PersonGroupingTest, NewFacesMeetTheCrowdOfTheWholeCollection)
{
    Made lMade;
    for (size_t d = 1; d <= 6; ++d) {
        Descriptor lLookAlike{};
        lLookAlike[d] = 0.55f;
        lMade.Add(lLookAlike).Add(lLookAlike);  // a kept person of two in each direction, at 45 with the new face
    }
    lMade.Keep({1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6});
    lMade.Add(0.0f).Add(0.4f);
    EXPECT_EQ(lMade.Group(), (std::vector<int64_t>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 0, 0}));
    lMade.info[12].person = lMade.info[13].person = 0;
    EXPECT_EQ(lMade.Group(true), (std::vector<int64_t>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 0, 0}));
}

TEST(PersonGroupingTest, KeptPersonsKeepTheirNumbersAndNewFacesJoinThem)
{
    Made lMade;
    lMade.Add(0.0f).Add(0.05f).Add(5.0f).Add(5.05f).Add(10.0f);
    lMade.Keep({7, 7, 3, 3, 0});
    lMade.Add(0.03f).Add(10.04f).Add(20.0f).Add(20.02f);
    const std::vector<int64_t> lPersons = lMade.Group();
    // The new face of person 7 joins it; the lone face finds its match; the new pair is a new person.
    EXPECT_EQ(lPersons, (std::vector<int64_t>{7, 7, 3, 3, 8, 7, 8, 9, 9}));

    // Regrouping from scratch finds the same persons and gives them back their numbers.
    lMade.Keep(lPersons);
    EXPECT_EQ(lMade.Group(true), lPersons);
}

TEST(PersonGroupingTest, ASecondFaceOfAPictureInAPersonStandsApart)
{
    Made lMade;
    lMade.Add(0.0f, 1).Add(0.05f, 2);
    lMade.Keep({4, 4});
    lMade.Add(0.02f, 1);  // a second face of picture 1, like person 4
    EXPECT_EQ(lMade.Group(), (std::vector<int64_t>{4, 4, 0}));
}

TEST(PersonGroupingTest, CentralityPutsTheFaceMostLikeTheOthersFirst)
{
    Made lMade;
    lMade.Add(0.0f).Add(0.1f).Add(0.2f);
    const std::vector<size_t> lMembers{0, 1, 2};
    const std::vector<float> lMeans = Centrality(lMade.faces, lMembers, Curve());
    EXPECT_NEAR(lMeans[1], 90.0f, 0.1);
    EXPECT_NEAR(lMeans[0], 85.0f, 0.1);
    EXPECT_GT(lMeans[1], lMeans[2]);
}

// ---- in the collection -------------------------------------------------------------------------------------

// Each picture file lists its faces' first values.
class ListedFaces : public PictureAnalyser {
public:
    PictureAnalysis Analyse(const std::string &aPath) override
    {
        std::ifstream lIn(aPath);
        PictureAnalysis lAnalysis;
        float lValue = 0;
        for (int32_t lNumber = 1; lIn >> lValue; ++lNumber)
            lAnalysis.faces.push_back({lNumber, {0, 0, 10, 10}, quorvex::face::FeatureBytes(Along(lValue))});
        return lAnalysis;
    }
};

struct Quiet : Observer {
    std::vector<Notice> notices;
    void Noticed(const Notice &aNotice) override { notices.push_back(aNotice); }
    void Progressed(size_t, size_t, size_t) override {}
    void Refreshed(const IndexSummary &) override {}
};

class PeopleTest : public ::testing::Test {
protected:
    void Picture(const std::string &aName, const std::string &aFaces)
    {
        fs::create_directories(FDir.filePath("photos").toStdString());
        std::ofstream(FDir.filePath(QString::fromStdString("photos/" + aName)).toStdString()) << aFaces;
    }
    // Person number -> its faces ("name face"), unsorted under 0.
    std::map<int64_t, std::set<std::string>> Group(const std::vector<std::string> &aPlaces, bool aRegroup = false)
    {
        FObserver = {};
        Collection lCollection = Collection::Open(aPlaces, {}, FObserver);
        RefreshSettings lSettings;
        lSettings.isPicture = [](const std::string &aPath) { return fs::path(aPath).extension() == ".jpg"; };
        lSettings.makeAnalyser = [] { return std::make_unique<ListedFaces>(); };
        EXPECT_EQ(lCollection.Refresh(lSettings, FObserver), Outcome::Done);
        PeopleSettings lPeopleSettings;
        lPeopleSettings.regroup = aRegroup;
        const People lPeople = lCollection.GroupPeople(LinearScore, lPeopleSettings, FObserver);
        std::map<int64_t, std::set<std::string>> lFaces;
        const auto lName = [](const PersonFace &aFace) {
            return fs::path(aFace.file).filename().string() + " " + std::to_string(aFace.face);
        };
        for (const Person &lPerson : lPeople.persons) {
            for (size_t i = 1; i < lPerson.faces.size(); ++i)
                EXPECT_GE(lPerson.faces[i - 1].similarity, lPerson.faces[i].similarity);
            for (const PersonFace &lFace : lPerson.faces)
                lFaces[lPerson.number].insert(lName(lFace));
        }
        for (const PersonFace &lFace : lPeople.unsorted)
            lFaces[0].insert(lName(lFace));
        return lFaces;
    }
    std::string Folder() const { return FDir.filePath("photos").toStdString(); }

    QTemporaryDir FDir;
    Quiet FObserver;
};

TEST_F(PeopleTest, PersonsAreKeptInTheIndexAndNewPicturesJoinThem)
{
    Picture("a1.jpg", "0.0");
    Picture("a2.jpg", "0.1");
    Picture("b1.jpg", "5.0 20.0");
    Picture("b2.jpg", "5.05");
    Picture("twins.jpg", "9.0 9.02");
    const auto lFirst = Group({Folder()});
    ASSERT_EQ(lFirst.size(), 3u);
    EXPECT_EQ(lFirst.at(0), (std::set<std::string>{"b1.jpg 2", "twins.jpg 1", "twins.jpg 2"}));
    int64_t lA = 0, lB = 0;
    for (const auto &[lNumber, lFaces] : lFirst) {
        if (lFaces.count("a1.jpg 1"))
            lA = lNumber;
        if (lFaces.count("b1.jpg 1"))
            lB = lNumber;
    }
    ASSERT_GT(lA, 0);
    ASSERT_GT(lB, 0);
    EXPECT_EQ(lFirst.at(lA), (std::set<std::string>{"a1.jpg 1", "a2.jpg 1"}));

    Picture("a3.jpg", "0.05");
    Picture("c.jpg", "20.01");
    const auto lSecond = Group({Folder()});
    EXPECT_EQ(lSecond.at(lA), (std::set<std::string>{"a1.jpg 1", "a2.jpg 1", "a3.jpg 1"}));
    EXPECT_EQ(lSecond.at(lB), (std::set<std::string>{"b1.jpg 1", "b2.jpg 1"}));
    EXPECT_EQ(lSecond.at(std::max(lA, lB) + 1), (std::set<std::string>{"b1.jpg 2", "c.jpg 1"}));
    EXPECT_EQ(Group({Folder()}, true), lSecond);

    // A picture analysed again leaves its faces' persons behind: they are grouped again.
    Picture("a2.jpg", "40.0");
    fs::last_write_time(FDir.filePath("photos/a2.jpg").toStdString(),
                        fs::file_time_type::clock::now() + std::chrono::seconds(5));
    const auto lThird = Group({Folder()});
    EXPECT_EQ(lThird.at(lA), (std::set<std::string>{"a1.jpg 1", "a3.jpg 1"}));
    EXPECT_TRUE(lThird.at(0).count("a2.jpg 1"));
}

TEST_F(PeopleTest, PlacesInSeveralIndexesAreGroupedWithoutKeeping)
{
    Picture("a1.jpg", "0.0");
    std::ofstream(FDir.filePath("lone.jpg").toStdString()) << "0.02";
    const auto lGroups = Group({Folder(), FDir.filePath("lone.jpg").toStdString()});
    EXPECT_EQ(lGroups.at(1), (std::set<std::string>{"a1.jpg 1", "lone.jpg 1"}));
    ASSERT_EQ(FObserver.notices.size(), 1u);
    EXPECT_EQ(FObserver.notices[0].what, Event::PersonsNotKept);
}

TEST(PersonStoreTest, PersonsAndAgesGoWithTheirFaces)
{
    QTemporaryDir lDir;
    const std::string lFile = lDir.filePath("index.sqlite").toStdString();
    PictureEntry lEntry;
    lEntry.path = "/p/a.jpg";
    lEntry.hash = "h";
    lEntry.faces = {{1, {0, 0, 4, 4}, quorvex::face::FeatureBytes(Along(1.0f)), 31.0f},
                    {2, {5, 5, 9, 9}, quorvex::face::FeatureBytes(Along(2.0f))}};
    const auto lRows = [&lFile] {
        std::map<int32_t, std::pair<int64_t, std::string>> lOf;
        SqliteStore(lFile).EachRow([&lOf](const StoredRow &aRow) {
            lOf[aRow.number] = {aRow.person, std::isnan(aRow.age) ? "?" : std::to_string(int(aRow.age))};
        });
        return lOf;
    };
    using Rows = std::map<int32_t, std::pair<int64_t, std::string>>;
    int64_t lId = 0;
    {
        SqliteStore lStore(lFile);
        lId = lStore.Replace(lEntry);
        lStore.SetPersons({{lId, 1, 5}, {lId, 2, 6}});
        EXPECT_EQ(lStore.HighestPerson(), 6);
        lStore.SetPersons({{lId, 2, 0}});
        EXPECT_EQ(lStore.FacesOf(lId).value()[0].age, 31.0f);
    }
    EXPECT_EQ(lRows(), (Rows{{1, {5, "31"}}, {2, {0, "?"}}}));
    SqliteStore(lFile).Replace(lEntry);
    EXPECT_EQ(lRows(), (Rows{{1, {0, "31"}}, {2, {0, "?"}}}));
}

// An index of the layout before ages and persons gets them; its pictures and faces stay.
TEST(PersonStoreTest, AnIndexOfTheEarlierLayoutIsUpgradedNotRebuilt)
{
    QTemporaryDir lDir;
    const std::string lFile = lDir.filePath("index.sqlite").toStdString();
    sqlite3 *lDb = nullptr;
    ASSERT_EQ(sqlite3_open(lFile.c_str(), &lDb), SQLITE_OK);
    const std::vector<uint8_t> lFeature = quorvex::face::FeatureBytes(Along(1.0f));
    const IMG_RECT lBox{0, 0, 4, 4};
    const std::string lSql =
        "CREATE TABLE pictures(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE, size INTEGER NOT NULL, "
        "mtime_ns INTEGER NOT NULL, content_hash BLOB NOT NULL, feature_version INTEGER NOT NULL, error TEXT);"
        "CREATE TABLE faces(picture_id INTEGER NOT NULL, face INTEGER NOT NULL, left INTEGER NOT NULL, "
        "top INTEGER NOT NULL, right INTEGER NOT NULL, bottom INTEGER NOT NULL, feature BLOB NOT NULL, "
        "checksum INTEGER NOT NULL);"
        "INSERT INTO pictures VALUES(1, '/p/a.jpg', 1, 2, 'h', 2, NULL);"
        "PRAGMA application_id=1364609368; PRAGMA user_version=2;";
    ASSERT_EQ(sqlite3_exec(lDb, lSql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(lDb);
    sqlite3_stmt *lInsert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lDb, "INSERT INTO faces VALUES(1, 1, 0, 0, 4, 4, ?, ?)", -1, &lInsert, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(lInsert, 1, lFeature.data(), static_cast<int>(lFeature.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(lInsert, 2, static_cast<int64_t>(FaceChecksum(1, lBox, lFeature)));
    ASSERT_EQ(sqlite3_step(lInsert), SQLITE_DONE);
    sqlite3_finalize(lInsert);
    sqlite3_close(lDb);

    SqliteStore lUpgraded(lFile);
    EXPECT_FALSE(lUpgraded.Rebuilt());
    ASSERT_EQ(lUpgraded.Pictures().size(), 1u);
    const std::vector<IndexedFace> lFaces = lUpgraded.FacesOf(1).value();
    ASSERT_EQ(lFaces.size(), 1u);
    EXPECT_TRUE(std::isnan(lFaces[0].age));
    lUpgraded.SetPersons({{1, 1, 2}});
    EXPECT_EQ(lUpgraded.HighestPerson(), 2);
}

}  // namespace
