// Evaluation command (not a test): `quorvex-cli find` on the labelled pictures of ../shared/data.
//
//   eval_find [FOLDER]
//   eval_find --dev [--same-person S] [--index FILE] [--looked-at]
//
// FOLDER (default ../shared/data/verify/img, whose folders name the people): every picture in turn is the query
// against the whole folder (the command line run in process, with an index in a temporary folder, never in the
// data). A picture listed as "same person" for a query is right when it lies in the query's folder.
// The query's own picture is left out. Printed: precision and recall of "same person" over all queries, the
// queries without a face, and the time of the first run (which builds the index), of the second (the same query
// on the index) and of an average indexed query.
//
// --dev: each verify person's first picture (identities.csv, sorted) is the query against a gallery of every
// verify picture and the 1,500 distractors, each of them a person of their own: the search find runs
// (collection/), on an index kept in FILE (default: quorvex-eval-find-dev.sqlite in the temporary folder), so
// that a second run analyses nothing. Printed, per person and per half of the people (sorted, every other one, as
// eval_calibration --split halves them) and overall: precision and recall of "same person" (a picture counts
// when one of its faces is judged the query's person) with the default verdict, the same without the gallery's
// evidence, and for a face of 50 or more. --same-person S moves every similarity by S - 50: the calibration
// fitted on one half of the people (eval_calibration --split), to measure it on the other. --looked-at counts
// the few distractors that show a verify person (kLookedAt) as that person.
#include "AnalysisSettings.h"
#include "Cli.h"
#include "Collection.h"
#include "FaceAnalyser.h"
#include "FaceEngine.h"
#include "MatchVerdict.h"
#include "support/CsvFile.h"
#include "support/SameTally.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Tally = test_support::SameTally;

namespace {

using Clock = std::chrono::steady_clock;

// The objects of a run's JSON lines.
std::vector<QJsonObject> JsonLines(const std::string &aOut)
{
    std::vector<QJsonObject> lObjects;
    std::istringstream lLines(aOut);
    for (std::string lLine; std::getline(lLines, lLine);)
        lObjects.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(lLine)).object());
    return lObjects;
}

struct Run {
    bool queryHasFace = true;
    std::vector<QJsonObject> lines;
    double seconds = 0;
};

Run RunCli(const std::vector<std::string> &aArgs)
{
    std::ostringstream lOut, lErr;
    const Clock::time_point lStart = Clock::now();
    Run lRun;
    quorvex::cli::Run(aArgs, lOut, lErr);
    lRun.queryHasFace = lErr.str().find("no face") == std::string::npos;
    lRun.seconds = std::chrono::duration<double>(Clock::now() - lStart).count();
    lRun.lines = JsonLines(lOut.str());
    return lRun;
}

std::vector<std::string> Pictures(const fs::path &aFolder)
{
    std::vector<std::string> lPictures;
    for (const fs::directory_entry &lEntry : fs::recursive_directory_iterator(aFolder))
        if (lEntry.is_regular_file() && lEntry.path().filename().string()[0] != '.')
            lPictures.push_back(lEntry.path().string());
    std::sort(lPictures.begin(), lPictures.end());
    return lPictures;
}

// A temporary folder for the index, removed with the object.
class WorkFolder {
public:
    WorkFolder() : FPath(fs::temp_directory_path() / ("eval_find_" + std::to_string(::getpid())))
    {
        fs::create_directories(FPath);
    }
    ~WorkFolder() { fs::remove_all(FPath); }
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;
    std::string Index() const { return (FPath / "index.sqlite").string(); }

private:
    fs::path FPath;
};

int EvaluateFolder(const fs::path &aFolder)
{
    const WorkFolder lWork;
    const std::vector<std::string> lPictures = Pictures(aFolder);
    const auto lFind = [&](const std::string &aQuery) {
        return RunCli({"find", aQuery, aFolder.string(), "--index", lWork.Index(), "--json"});
    };
    const Run lFirst = lFind(lPictures.front());
    const Run lSecond = lFind(lPictures.front());
    Tally lTally;
    size_t lNoFace = 0;
    double lIndexedSeconds = 0;
    for (const std::string &lQuery : lPictures) {
        const Run lRun = lFind(lQuery);
        lIndexedSeconds += lRun.seconds;
        lNoFace += !lRun.queryHasFace;
        std::set<std::string> lListed;
        for (const QJsonObject &lLine : lRun.lines)
            if (lLine["verdict"].toString() == "same person")
                lListed.insert(lLine["file"].toString().toStdString());
        const fs::path lPerson = fs::path(lQuery).parent_path();
        for (const std::string &lPicture : lPictures)
            if (lPicture != lQuery)
                lTally.Add(fs::path(lPicture).parent_path() == lPerson, lListed.count(lPicture) > 0);
    }

    std::printf("eval_find on %s: %zu pictures, each the query against all\n", aFolder.c_str(), lPictures.size());
    std::printf("  same person: %s\n", lTally.Text().c_str());
    std::printf("  queries without a face: %zu (their pictures count as missed)\n", lNoFace);
    std::printf("  first run (builds the index): %.2f s; second run (indexed): %.2f s; indexed query on average: "
                "%.2f s\n",
                lFirst.seconds, lSecond.seconds, lIndexedSeconds / double(lPictures.size()));
    return 0;
}

// --dev: the gallery's pictures, whose person is named (verify) or their own (a distractor: empty).
struct Gallery {
    std::map<std::string, std::string> personOf;  // picture → person
    std::vector<std::string> people;              // sorted
    std::map<std::string, std::string> queryOf;   // person → their first picture
    std::vector<std::string> folders;
};

// Distractors that show a verify person after all (UTKFace holds celebrities' photos too), found by looking at the
// pictures find took for the query's person (bench/eval/looked_at.csv, whose other rows name people of the
// distractors alone): counted as that person where the figures say "looked at".
void CountLookedAt(const fs::path &aData, Gallery &aGallery)
{
    for (const std::vector<std::string> &lRow : quorvex::engine::testing::ReadCsv(QUORVEX_LOOKED_AT_FILE))
        if (lRow.size() >= 2 && aGallery.queryOf.count(lRow[1]))
            aGallery.personOf.at((aData / "distractors" / "img" / lRow[0]).lexically_normal().string()) = lRow[1];
}

Gallery ReadGallery(const fs::path &aData, bool aLookedAt)
{
    Gallery lGallery;
    std::ifstream lIn(aData / "verify" / "identities.csv");
    std::string lLine;
    std::getline(lIn, lLine);
    while (std::getline(lIn, lLine)) {
        const size_t lComma = lLine.find(',');
        if (lComma == std::string::npos)
            continue;
        const std::string lPicture = (aData / "verify" / lLine.substr(0, lComma)).lexically_normal().string();
        std::string lPerson = lLine.substr(lComma + 1);
        lPerson.erase(lPerson.find_last_not_of("\r\n") + 1);
        lGallery.personOf[lPicture] = lPerson;
        std::string &lQuery = lGallery.queryOf[lPerson];
        if (lQuery.empty() || lPicture < lQuery)
            lQuery = lPicture;
    }
    for (const auto &lEntry : lGallery.queryOf)
        lGallery.people.push_back(lEntry.first);
    for (const std::string &lPicture : Pictures(aData / "distractors" / "img"))
        lGallery.personOf[fs::path(lPicture).lexically_normal().string()] = "";
    if (aLookedAt)
        CountLookedAt(aData, lGallery);
    lGallery.folders = {(aData / "verify" / "img").string(), (aData / "distractors" / "img").string()};
    return lGallery;
}

// Says what the collection passes over, and the analysis's progress every 100 pictures.
class DevObserver : public quorvex::collection::Observer {
public:
    void Noticed(const quorvex::collection::Notice &aNotice) override
    {
        std::fprintf(stderr, "%s: %s\n", aNotice.path.c_str(), aNotice.detail.c_str());
    }
    void Progressed(size_t aDone, size_t aTotal, size_t) override
    {
        if (aDone % 100 == 0 && aDone > 0)
            std::fprintf(stderr, "analysed %zu of %zu pictures\n", aDone, aTotal);
    }
    void Refreshed(const quorvex::collection::IndexSummary &aSummary) override
    {
        std::fprintf(stderr, "%s: %zu pictures, %zu faces, %zu analysed in %.1f s\n", aSummary.file.c_str(),
                     aSummary.pictures, aSummary.faces, aSummary.analysed,
                     std::chrono::duration<double>(aSummary.elapsed).count());
    }
};

// The pictures a search takes for the query's person (at least one face judged so), and those with a face of 50
// or more (what find listed as the same person before it judged).
struct Listed {
    std::set<std::string> verdict, pair;
};

Listed ListedOf(const std::vector<quorvex::collection::Hit> &aHits)
{
    Listed lListed;
    for (const quorvex::collection::Hit &lHit : aHits) {
        const std::string lFile = fs::path(lHit.file).lexically_normal().string();
        if (lHit.verdict == quorvex::collection::Verdict::SamePerson)
            lListed.verdict.insert(lFile);
        if (lHit.similarity >= quorvex::face::kSamePersonSimilarity)
            lListed.pair.insert(lFile);
    }
    return lListed;
}

// One way of deciding, tallied per half of the people.
struct Way {
    const char *name;
    bool weighGallery;
    Tally halves[2];
};

int EvaluateDev(const fs::path &aData, float aShift, const std::string &aIndex, bool aLookedAt)
{
    namespace collection = quorvex::collection;
    const Gallery lGallery = ReadGallery(aData, aLookedAt);
    collection::OpenSettings lOpen;
    lOpen.indexFile = aIndex;
    DevObserver lObserver;
    collection::Collection lCollection = collection::Collection::Open(lGallery.folders, lOpen, lObserver);
    collection::RefreshSettings lRefresh;
    lRefresh.isPicture = collection::LooksLikePicture;
    lRefresh.makeAnalyser = [] { return std::make_unique<collection::FaceAnalyser>(1); };
    lRefresh.workers = 2;
    if (lCollection.Refresh(lRefresh, lObserver) != collection::Outcome::Done)
        return 1;

    // The calibration fitted on other people moves every similarity by the same amount near the line.
    collection::FaceAnalyser lQueries;
    TFaceAnalyzer lEngine;
    if (const std::string lFailed = quorvex::face::StartEngines(lEngine, false); !lFailed.empty()) {
        std::fprintf(stderr, "eval_find: the face engine could not start: %s\n", lFailed.c_str());
        return 1;
    }
    const collection::Scorer lScore = [&](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        std::optional<float> lSimilarity = quorvex::cli::Similarity(lEngine, a, b);
        if (lSimilarity)
            *lSimilarity -= aShift;
        return lSimilarity;
    };
    Way lWays[] = {{"the verdict", true, {}}, {"without the gallery's evidence", false, {}}};
    Tally lPairLine[2];
    std::printf("eval_find --dev: %zu people's first pictures against %zu faces of %zu pictures%s\n",
                lGallery.people.size(), lCollection.Faces(), lGallery.personOf.size(),
                aLookedAt ? " (the distractors looked at counted as the person they show)" : "");
    std::printf("  %-24s %-40s %s\n", "person", lWays[0].name, lWays[1].name);
    for (size_t p = 0; p < lGallery.people.size(); ++p) {
        const std::string &lPerson = lGallery.people[p];
        const std::string &lQuery = lGallery.queryOf.at(lPerson);
        const collection::PictureAnalysis lAnalysis = lQueries.Analyse(lQuery);
        std::string lLine;
        for (Way &lWay : lWays) {
            Listed lListed;
            if (!lAnalysis.faces.empty()) {
                collection::SearchSettings lSettings;
                lSettings.minSimilarity = quorvex::face::kSamePersonSimilarity;
                lSettings.verdict.queryAge = lAnalysis.faces[0].age;
                lSettings.verdict.weighGallery = lWay.weighGallery;
                lListed = ListedOf(lCollection.Search(lAnalysis.faces[0].feature, lScore, lSettings));
            }
            Tally lTally, lPair;
            for (const auto &[lPicture, lOwner] : lGallery.personOf) {
                if (lPicture == lQuery)
                    continue;
                lTally.Add(lOwner == lPerson, lListed.verdict.count(lPicture) > 0);
                lPair.Add(lOwner == lPerson, lListed.pair.count(lPicture) > 0);
            }
            lWay.halves[p % 2] += lTally;
            if (&lWay == &lWays[0])
                lPairLine[p % 2] += lPair;
            char lText[64];
            std::snprintf(lText, sizeof lText, "P %.2f R %.2f (%zu+%zu/%zu)", lTally.Precision(), lTally.Recall(),
                          lTally.right, lTally.wrong, lTally.right + lTally.missed);
            lLine += std::string(lText) + std::string(41 - std::min<size_t>(40, std::strlen(lText)), ' ');
        }
        std::printf("  %-24s %s\n", lPerson.c_str(), lLine.c_str());
    }
    std::printf("  (P R (right + wrong / same-person pictures); the query's own picture left out; search point %.2f)\n",
                static_cast<double>(
                    quorvex::face::SimilarityForStrangers(quorvex::face::kExpectedStrangers, lCollection.Faces())));
    const auto lPrint = [](const char *aName, const Tally(&aHalves)[2]) {
        Tally lAll = aHalves[0];
        lAll += aHalves[1];
        std::printf("  %s\n    half 0: %s\n    half 1: %s\n    all:    %s\n", aName, aHalves[0].Text().c_str(),
                    aHalves[1].Text().c_str(), lAll.Text().c_str());
    };
    for (const Way &lWay : lWays)
        lPrint(lWay.name, lWay.halves);
    lPrint("a face of 50 or more (the pair's line)", lPairLine);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication lApplication(argc, argv);
    const fs::path lData = fs::path(QUORVEX_SHARED_DATA_DIR);
    if (argc > 1 && !std::strcmp(argv[1], "--dev")) {
        float lShift = 0;
        std::string lIndex = (fs::temp_directory_path() / "quorvex-eval-find-dev.sqlite").string();
        bool lLookedAt = false;
        for (int i = 2; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--same-person") && i + 1 < argc) {
                lShift = std::strtof(argv[++i], nullptr) - quorvex::face::kSamePersonSimilarity;
            } else if (!std::strcmp(argv[i], "--index") && i + 1 < argc) {
                lIndex = argv[++i];
            } else if (!std::strcmp(argv[i], "--looked-at")) {
                lLookedAt = true;
            } else {
                std::fprintf(stderr, "usage: eval_find [FOLDER] | eval_find --dev [--same-person S] [--index FILE] "
                                     "[--looked-at]\n");
                return 2;
            }
        }
        return EvaluateDev(lData, lShift, lIndex, lLookedAt);
    }
    const fs::path lFolder = argc > 1 ? fs::path(argv[1]) : lData / "verify" / "img";
    if (!fs::is_directory(lFolder)) {
        std::fprintf(stderr, "eval_find: %s is not a folder\n", lFolder.c_str());
        return 2;
    }
    return EvaluateFolder(lFolder);
}
