// Evaluation command (not a test): `quorvex-cli find` on ../shared/data/verify/img, whose folders name the people.
//
//   eval_find [FOLDER]
//
// Every picture in turn is the query against the whole folder (the command line run in process, with an index
// in a temporary folder, never in the data). A picture listed for a query counts as "same person"; it is right
// when it lies in the query's folder. The query's own picture is left out. Printed: precision and recall of
// "same person" over all queries, the queries without a face, and the time of the first run (which builds the
// index), of the second (the same query on the index) and of an average indexed query.
#include "Cli.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    bool queryHasFace = true;
    std::set<std::string> listed;
    double seconds = 0;
};

Run Find(const std::string &aQuery, const std::string &aFolder, const std::string &aIndex)
{
    std::ostringstream lOut, lErr;
    const Clock::time_point lStart = Clock::now();
    Run lRun;
    quorvex::cli::Run({"find", aQuery, aFolder, "--index", aIndex, "--json"}, lOut, lErr);
    lRun.queryHasFace = lErr.str().find("no face") == std::string::npos;
    lRun.seconds = std::chrono::duration<double>(Clock::now() - lStart).count();
    std::istringstream lLines(lOut.str());
    for (std::string lLine; std::getline(lLines, lLine);)
        lRun.listed.insert(
            QJsonDocument::fromJson(QByteArray::fromStdString(lLine)).object()["file"].toString().toStdString());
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

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication lApplication(argc, argv);
    const fs::path lFolder = argc > 1 ? fs::path(argv[1]) : fs::path(QUORVEX_SHARED_DATA_DIR) / "verify" / "img";
    if (!fs::is_directory(lFolder)) {
        std::fprintf(stderr, "eval_find: %s is not a folder\n", lFolder.c_str());
        return 2;
    }
    const fs::path lWork = fs::temp_directory_path() / ("eval_find_" + std::to_string(::getpid()));
    fs::create_directories(lWork);
    const std::string lIndex = (lWork / "index.sqlite").string();
    const std::vector<std::string> lPictures = Pictures(lFolder);

    const Run lFirst = Find(lPictures.front(), lFolder.string(), lIndex);
    const Run lSecond = Find(lPictures.front(), lFolder.string(), lIndex);
    size_t lTruePositives = 0, lFalsePositives = 0, lFalseNegatives = 0, lNoFace = 0;
    double lIndexedSeconds = 0;
    for (const std::string &lQuery : lPictures) {
        const Run lRun = Find(lQuery, lFolder.string(), lIndex);
        lIndexedSeconds += lRun.seconds;
        lNoFace += !lRun.queryHasFace;
        const fs::path lPerson = fs::path(lQuery).parent_path();
        for (const std::string &lPicture : lPictures) {
            if (lPicture == lQuery)
                continue;
            const bool lSame = fs::path(lPicture).parent_path() == lPerson;
            const bool lListed = lRun.listed.count(lPicture) > 0;
            lTruePositives += lSame && lListed;
            lFalsePositives += !lSame && lListed;
            lFalseNegatives += lSame && !lListed;
        }
    }
    fs::remove_all(lWork);

    std::printf("eval_find on %s: %zu pictures, each the query against all\n", lFolder.c_str(), lPictures.size());
    std::printf(
        "  same person: precision %.3f (%zu of %zu listed), recall %.3f (%zu of %zu)\n",
        lTruePositives + lFalsePositives ? double(lTruePositives) / double(lTruePositives + lFalsePositives) : 0.0,
        lTruePositives, lTruePositives + lFalsePositives,
        lTruePositives + lFalseNegatives ? double(lTruePositives) / double(lTruePositives + lFalseNegatives) : 0.0,
        lTruePositives, lTruePositives + lFalseNegatives);
    std::printf("  queries without a face: %zu (their pictures count as missed)\n", lNoFace);
    std::printf("  first run (builds the index): %.2f s; second run (indexed): %.2f s; indexed query on average: "
                "%.2f s\n",
                lFirst.seconds, lSecond.seconds, lIndexedSeconds / double(lPictures.size()));
    return 0;
}
