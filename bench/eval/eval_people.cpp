// Evaluation command (not a test): `quorvex-cli people` over the labelled pictures of ../shared/data.
//
//   eval_people [--index FILE] [--keep]
//
// Groups every face of verify/img and of the 1,500 distractors (each a person of their own) afresh
// (--recluster), with the index in FILE (default: a file in a temporary folder, removed unless --keep, so that a
// second run reuses the analysis). The truth is verify/identities.csv; a picture's labelled face is its largest.
// Printed, over all people and per half of the verify people (sorted, every other one, with all distractors):
// pairwise precision and recall (pairs of labelled faces put into one person, against the pairs of one
// identity), BCubed precision, recall and F, how many persons each verify person is split into, and the
// persons that hold two faces of one picture (over every face). Each figure is given twice: with the labels as
// they are, and with the distractors that were looked at and show one person (bench/eval/looked_at.csv: UTKFace
// holds some people more than once, and some verify people too) counted as that person.
#include "Cli.h"
#include "support/CsvFile.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

namespace {

using Clock = std::chrono::steady_clock;

struct Face {
    std::string file;
    int face = 0;
    int64_t area = 0;
    int cluster = 0;  // a person's number, or a cluster of its own for an unsorted face (negative)
};

// The faces of a people run, each with its cluster.
std::vector<Face> RunPeople(const std::vector<std::string> &aArgs, double &aSeconds)
{
    std::ostringstream lOut, lErr;
    const Clock::time_point lStart = Clock::now();
    quorvex::cli::Run(aArgs, lOut, lErr);
    aSeconds = std::chrono::duration<double>(Clock::now() - lStart).count();
    std::vector<Face> lFaces;
    std::istringstream lLines(lOut.str());
    int lAlone = 0;
    for (std::string lLine; std::getline(lLines, lLine);) {
        const QJsonObject lPerson = QJsonDocument::fromJson(QByteArray::fromStdString(lLine)).object();
        const bool lUnsorted = lPerson["person"].isString();
        for (const QJsonValue &lValue : lPerson["faces"].toArray()) {
            const QJsonObject lFace = lValue.toObject();
            const QJsonArray lBox = lFace["box"].toArray();
            Face lEntry;
            lEntry.file = fs::path(lFace["file"].toString().toStdString()).lexically_normal().string();
            lEntry.face = lFace["face"].toInt();
            lEntry.area = static_cast<int64_t>(lBox[2].toInt() - lBox[0].toInt()) * (lBox[3].toInt() - lBox[1].toInt());
            lEntry.cluster = lUnsorted ? --lAlone : lPerson["person"].toInt();
            lFaces.push_back(lEntry);
        }
    }
    return lFaces;
}

std::map<std::string, std::string> Identities(const fs::path &aData)
{
    std::map<std::string, std::string> lOf;
    for (const std::vector<std::string> &lRow : quorvex::engine::testing::ReadCsv(aData / "verify" / "identities.csv"))
        if (lRow.size() >= 2)
            lOf[(aData / "verify" / lRow[0]).lexically_normal().string()] = lRow[1];
    return lOf;
}

// The distractors looked at that show one person (a verify person or another distractor), by picture.
std::map<std::string, std::string> LookedAt(const fs::path &aData)
{
    std::map<std::string, std::string> lOf;
    for (const std::vector<std::string> &lRow : quorvex::engine::testing::ReadCsv(QUORVEX_LOOKED_AT_FILE))
        if (lRow.size() >= 2)
            lOf[(aData / "distractors" / "img" / lRow[0]).lexically_normal().string()] = lRow[1];
    return lOf;
}

struct Labelled {
    std::string identity;
    int cluster;
};

struct Scores {
    double pairPrecision = 0, pairRecall = 0, bPrecision = 0, bRecall = 0;
    double meanSplit = 0;
    size_t worstSplit = 0, faces = 0;
};

Scores Score(const std::vector<Labelled> &aFaces, const std::set<std::string> &aVerify)
{
    Scores lScores;
    lScores.faces = aFaces.size();
    std::map<int, std::map<std::string, size_t>> lByCluster;
    std::map<std::string, std::set<int>> lClustersOf;
    std::map<std::string, size_t> lIdentitySize;
    for (const Labelled &lFace : aFaces) {
        ++lByCluster[lFace.cluster][lFace.identity];
        lClustersOf[lFace.identity].insert(lFace.cluster);
        ++lIdentitySize[lFace.identity];
    }
    double lTogether = 0, lTogetherRight = 0, lSame = 0;
    for (const auto &[lCluster, lIdentities] : lByCluster) {
        size_t lSize = 0;
        for (const auto &[lIdentity, lCount] : lIdentities) {
            lSize += lCount;
            lTogetherRight += double(lCount) * double(lCount - 1) / 2;
        }
        lTogether += double(lSize) * double(lSize - 1) / 2;
        for (const auto &[lIdentity, lCount] : lIdentities) {
            lScores.bPrecision += double(lCount) * double(lCount) / double(lSize);
            lScores.bRecall += double(lCount) * double(lCount) / double(lIdentitySize[lIdentity]);
        }
    }
    for (const auto &[lIdentity, lSize] : lIdentitySize)
        lSame += double(lSize) * double(lSize - 1) / 2;
    lScores.pairPrecision = lTogether > 0 ? lTogetherRight / lTogether : 1.0;
    lScores.pairRecall = lSame > 0 ? lTogetherRight / lSame : 1.0;
    lScores.bPrecision /= double(aFaces.size());
    lScores.bRecall /= double(aFaces.size());
    size_t lPeople = 0;
    for (const std::string &lIdentity : aVerify) {
        const size_t lSplit = lClustersOf[lIdentity].size();
        lScores.meanSplit += double(lSplit);
        lScores.worstSplit = std::max(lScores.worstSplit, lSplit);
        ++lPeople;
    }
    lScores.meanSplit /= std::max<double>(1, double(lPeople));
    return lScores;
}

void Print(const char *aName, const Scores &aScores, size_t aPeople)
{
    const double lF = 2 * aScores.bPrecision * aScores.bRecall / (aScores.bPrecision + aScores.bRecall);
    std::printf("  %-10s %5zu faces, %3zu verify people: pairwise precision %.4f recall %.4f; BCubed precision "
                "%.4f recall %.4f F %.4f; persons per verify person %.2f (at most %zu)\n",
                aName, aScores.faces, aPeople, aScores.pairPrecision, aScores.pairRecall, aScores.bPrecision,
                aScores.bRecall, lF, aScores.meanSplit, aScores.worstSplit);
}

// The figures over all people and per half of the verify people (sorted, every other one, with all distractors).
// A distractor is a person of its own unless aLookedAt names the person it shows.
void PrintScores(const std::map<std::string, const Face *> &aLargest,
                 const std::map<std::string, std::string> &aIdentities,
                 const std::map<std::string, std::string> &aLookedAt, const std::set<std::string> &aVerifyPeople)
{
    const std::vector<std::string> lSorted(aVerifyPeople.begin(), aVerifyPeople.end());
    std::set<std::string> lHalves[2];
    for (size_t i = 0; i < lSorted.size(); ++i)
        lHalves[i % 2].insert(lSorted[i]);
    std::vector<Labelled> lAll, lHalf[2];
    for (const auto &[lFile, lFace] : aLargest) {
        const bool lDistractor = lFile.find("/distractors/") != std::string::npos;
        const std::map<std::string, std::string> &lLabels = lDistractor ? aLookedAt : aIdentities;
        const auto lKnown = lLabels.find(lFile);
        if (!lDistractor && lKnown == lLabels.end())
            continue;  // a verify picture without a label
        const Labelled lEntry{lKnown != lLabels.end() ? lKnown->second : lFile, lFace->cluster};
        lAll.push_back(lEntry);
        for (int h = 0; h < 2; ++h)
            if (lDistractor || lHalves[h].count(lEntry.identity))
                lHalf[h].push_back(lEntry);
    }
    Print("all", Score(lAll, aVerifyPeople), aVerifyPeople.size());
    Print("half A", Score(lHalf[0], lHalves[0]), lHalves[0].size());
    Print("half B", Score(lHalf[1], lHalves[1]), lHalves[1].size());
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication lApplication(argc, argv);
    const fs::path lData = fs::path(QUORVEX_SHARED_DATA_DIR).lexically_normal();
    const fs::path lWork = fs::temp_directory_path() / ("eval_people_" + std::to_string(::getpid()));
    std::string lIndex = (lWork / "index.sqlite").string();
    bool lKeep = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--index") && i + 1 < argc)
            lIndex = argv[++i];
        else if (!std::strcmp(argv[i], "--keep"))
            lKeep = true;
    }
    fs::create_directories(lWork);

    double lSeconds = 0;
    const std::vector<Face> lFaces =
        RunPeople({"people", (lData / "verify" / "img").string(), (lData / "distractors" / "img").string(), "--index",
                   lIndex, "--json", "--recluster"},
                  lSeconds);
    if (!lKeep)
        fs::remove_all(lWork);

    // Two faces of one picture in one person: over every face.
    std::map<std::pair<int, std::string>, size_t> lPerPicture;
    std::set<int> lDoubled;
    for (const Face &lFace : lFaces)
        if (lFace.cluster > 0 && ++lPerPicture[{lFace.cluster, lFace.file}] > 1)
            lDoubled.insert(lFace.cluster);

    // A picture's labelled face: its largest.
    const std::map<std::string, std::string> lIdentities = Identities(lData);
    std::map<std::string, const Face *> lLargest;
    for (const Face &lFace : lFaces) {
        const Face *&lBest = lLargest[lFace.file];
        if (!lBest || lFace.area > lBest->area)
            lBest = &lFace;
    }
    std::set<std::string> lVerifyPeople;
    for (const auto &[lFile, lIdentity] : lIdentities)
        lVerifyPeople.insert(lIdentity);
    size_t lMissing = 0;
    for (const auto &[lFile, lIdentity] : lIdentities)
        lMissing += !lLargest.count(lFile);

    std::printf("eval_people: %zu faces of %zu pictures grouped in %.1f s (analysis included on a first run)\n",
                lFaces.size(), lLargest.size(), lSeconds);
    std::printf("  persons holding two faces of one picture: %zu; labelled verify pictures without a face: %zu\n",
                lDoubled.size(), lMissing);
    std::printf(" the labels as given:\n");
    PrintScores(lLargest, lIdentities, {}, lVerifyPeople);
    std::printf(" the distractors looked at counted as the person they show:\n");
    PrintScores(lLargest, lIdentities, LookedAt(lData), lVerifyPeople);
    return 0;
}
