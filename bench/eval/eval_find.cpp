// Evaluation command (not a test): `quorvex-cli find` on the labelled pictures of ../shared/data.
//
//   eval_find [FOLDER]
//   eval_find --dev [--same-person S]
//
// FOLDER (default ../shared/data/verify/img, whose folders name the people): every picture in turn is the query
// against the whole folder (the command line run in process, with an index in a temporary folder, never in the
// data). A picture listed for a query counts as "same person"; it is right when it lies in the query's folder.
// The query's own picture is left out. Printed: precision and recall of "same person" over all queries, the
// queries without a face, and the time of the first run (which builds the index), of the second (the same query
// on the index) and of an average indexed query.
//
// --dev: each verify person's first picture (identities.csv, sorted) is the query against a gallery of every
// verify picture and the 1,500 distractors, each of them a person of their own. Every face of the gallery is
// listed with its similarity (--min-similarity 0) and its estimated age (analyze); printed, per person and
// overall and per half of the people (sorted, every other one, as eval_calibration --split halves them):
// precision and recall of "same person" as find decides today (50 or more) and as the verdict decides
// (MatchVerdict.h: the stricter point for children, and the point that expects under one stranger per query
// for the number of faces searched; at most one face per picture). --same-person S moves the adult point, to
// measure a point fitted on one half of the people on the other.
#include "Cli.h"
#include "MatchVerdict.h"
#include "support/SameTally.h"

#include <QCoreApplication>
#include <QJsonArray>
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

std::string FileOf(const QJsonObject &aLine)
{
    return fs::path(aLine["file"].toString().toStdString()).lexically_normal().string();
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

Gallery ReadGallery(const fs::path &aData)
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
    lGallery.folders = {(aData / "verify" / "img").string(), (aData / "distractors" / "img").string()};
    return lGallery;
}

// The estimated age of every face of the gallery, by picture and face number; and of each picture's first face
// with a feature (the face a query stands for).
struct Ages {
    std::map<std::pair<std::string, int>, float> ofFace;
    std::map<std::string, float> ofQuery;
};

Ages EstimatedAges(const Gallery &aGallery)
{
    std::vector<std::string> lArgs = {"analyze", "--json"};
    for (const auto &lEntry : aGallery.personOf)
        lArgs.push_back(lEntry.first);
    Ages lAges;
    for (const QJsonObject &lLine : RunCli(lArgs).lines) {
        const QJsonArray lFaces = lLine["faces"].toArray();
        for (int i = 0; i < lFaces.size(); ++i) {
            const QJsonObject lFace = lFaces[i].toObject();
            const auto lAge = static_cast<float>(lFace["age"].toDouble(-1));
            lAges.ofFace[{FileOf(lLine), i + 1}] = lAge;
            if (!lFace["feature"].isNull())
                lAges.ofQuery.try_emplace(FileOf(lLine), lAge);
        }
    }
    return lAges;
}

// What one query lists as the same person, by picture: as find decides today, and as the verdict will.
struct Listed {
    std::set<std::string> today, verdict;
    size_t faces = 0;
};

Listed Decide(const Run &aRun, const std::string &aQuery, const Ages &aAges, float aShift)
{
    Listed lListed;
    lListed.faces = aRun.lines.size();
    const float lQueryAge = aAges.ofQuery.count(aQuery) ? aAges.ofQuery.at(aQuery) : -1.0f;
    const float lSearchPoint = quorvex::face::SimilarityForStrangers(1.0, lListed.faces);
    std::set<std::string> lJudged;  // lines come best first: a picture's first line is its most similar face
    for (const QJsonObject &lLine : aRun.lines) {
        const std::string lFile = FileOf(lLine);
        const auto lSimilarity = static_cast<float>(lLine["similarity"].toDouble());
        if (lSimilarity >= quorvex::face::kSamePersonSimilarity)
            lListed.today.insert(lFile);
        if (!lJudged.insert(lFile).second)
            continue;
        const auto lAge = aAges.ofFace.find({lFile, lLine["face"].toInt()});
        const float lPoint = std::max(
            quorvex::face::SamePersonSimilarity(lQueryAge, lAge == aAges.ofFace.end() ? -1.0f : lAge->second) + aShift,
            lSearchPoint);
        if (lSimilarity >= lPoint)
            lListed.verdict.insert(lFile);
    }
    return lListed;
}

int EvaluateDev(const fs::path &aData, float aShift)
{
    const Gallery lGallery = ReadGallery(aData);
    const WorkFolder lWork;
    const auto lFind = [&](const std::string &aQuery) {
        std::vector<std::string> lArgs = {"find", aQuery};
        lArgs.insert(lArgs.end(), lGallery.folders.begin(), lGallery.folders.end());
        for (const char *lArg : {"--index", "", "--json", "--min-similarity", "0"})
            lArgs.emplace_back(*lArg ? lArg : lWork.Index());
        return RunCli(lArgs);
    };
    const Run lFirst = lFind(lGallery.queryOf.begin()->second);
    const Ages lAges = EstimatedAges(lGallery);
    std::printf("eval_find --dev: %zu people's first pictures against %zu pictures (index built in %.1f s)\n",
                lGallery.people.size(), lGallery.personOf.size(), lFirst.seconds);
    std::printf("  %-28s %-58s %s\n", "person", "find today (50 or more)", "the verdict");
    Tally lToday[2], lVerdict[2];
    size_t lFaces = 0;
    for (size_t p = 0; p < lGallery.people.size(); ++p) {
        const std::string &lPerson = lGallery.people[p];
        const std::string &lQuery = lGallery.queryOf.at(lPerson);
        const Listed lListed = Decide(lFind(lQuery), lQuery, lAges, aShift);
        lFaces = lListed.faces;
        Tally lPersonToday, lPersonVerdict;
        for (const auto &[lPicture, lOwner] : lGallery.personOf) {
            if (lPicture == lQuery)
                continue;
            lPersonToday.Add(lOwner == lPerson, lListed.today.count(lPicture) > 0);
            lPersonVerdict.Add(lOwner == lPerson, lListed.verdict.count(lPicture) > 0);
        }
        std::printf("  %-28s P %.2f R %.2f (%2zu+%2zu/%2zu)   P %.2f R %.2f (%2zu+%2zu/%2zu)\n", lPerson.c_str(),
                    lPersonToday.Precision(), lPersonToday.Recall(), lPersonToday.right, lPersonToday.wrong,
                    lPersonToday.right + lPersonToday.missed, lPersonVerdict.Precision(), lPersonVerdict.Recall(),
                    lPersonVerdict.right, lPersonVerdict.wrong, lPersonVerdict.right + lPersonVerdict.missed);
        lToday[p % 2] += lPersonToday;
        lVerdict[p % 2] += lPersonVerdict;
    }
    std::printf("  (P R (right + wrong / same-person pictures); %zu faces searched: the verdict's search point %.2f)\n",
                lFaces, static_cast<double>(quorvex::face::SimilarityForStrangers(1.0, lFaces)));
    for (int lHalf = 0; lHalf < 2; ++lHalf)
        std::printf("  half %d: today %s\n          verdict %s\n", lHalf, lToday[lHalf].Text().c_str(),
                    lVerdict[lHalf].Text().c_str());
    lToday[0] += lToday[1];
    lVerdict[0] += lVerdict[1];
    std::printf("  all:    today %s\n          verdict %s\n", lToday[0].Text().c_str(), lVerdict[0].Text().c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication lApplication(argc, argv);
    const fs::path lData = fs::path(QUORVEX_SHARED_DATA_DIR);
    if (argc > 1 && !std::strcmp(argv[1], "--dev")) {
        float lShift = 0;
        if (argc == 4 && !std::strcmp(argv[2], "--same-person"))
            lShift = std::strtof(argv[3], nullptr) - quorvex::face::kSamePersonSimilarity;
        else if (argc != 2) {
            std::fprintf(stderr, "usage: eval_find [FOLDER] | eval_find --dev [--same-person S]\n");
            return 2;
        }
        return EvaluateDev(lData, lShift);
    }
    const fs::path lFolder = argc > 1 ? fs::path(argv[1]) : lData / "verify" / "img";
    if (!fs::is_directory(lFolder)) {
        std::fprintf(stderr, "eval_find: %s is not a folder\n", lFolder.c_str());
        return 2;
    }
    return EvaluateFolder(lFolder);
}
