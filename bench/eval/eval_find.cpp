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

Run Find(const std::string &query, const std::string &folder, const std::string &index)
{
    std::ostringstream out, err;
    const Clock::time_point start = Clock::now();
    Run run;
    quorvex::cli::Run({"find", query, folder, "--index", index, "--json"}, out, err);
    run.queryHasFace = err.str().find("no face") == std::string::npos;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);)
        run.listed.insert(
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object()["file"].toString().toStdString());
    return run;
}

std::vector<std::string> Pictures(const fs::path &folder)
{
    std::vector<std::string> pictures;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            pictures.push_back(entry.path().string());
    std::sort(pictures.begin(), pictures.end());
    return pictures;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(QUORVEX_SHARED_DATA_DIR) / "verify" / "img";
    if (!fs::is_directory(folder)) {
        std::fprintf(stderr, "eval_find: %s is not a folder\n", folder.c_str());
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / ("eval_find_" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string index = (work / "index.sqlite").string();
    const std::vector<std::string> pictures = Pictures(folder);

    const Run first = Find(pictures.front(), folder.string(), index);
    const Run second = Find(pictures.front(), folder.string(), index);
    size_t truePositives = 0, falsePositives = 0, falseNegatives = 0, noFace = 0;
    double indexedSeconds = 0;
    for (const std::string &query : pictures) {
        const Run run = Find(query, folder.string(), index);
        indexedSeconds += run.seconds;
        noFace += !run.queryHasFace;
        const fs::path person = fs::path(query).parent_path();
        for (const std::string &picture : pictures) {
            if (picture == query)
                continue;
            const bool same = fs::path(picture).parent_path() == person;
            const bool listed = run.listed.count(picture) > 0;
            truePositives += same && listed;
            falsePositives += !same && listed;
            falseNegatives += same && !listed;
        }
    }
    fs::remove_all(work);

    std::printf("eval_find on %s: %zu pictures, each the query against all\n", folder.c_str(), pictures.size());
    std::printf("  same person: precision %.3f (%zu of %zu listed), recall %.3f (%zu of %zu)\n",
                truePositives + falsePositives ? double(truePositives) / double(truePositives + falsePositives) : 0.0,
                truePositives, truePositives + falsePositives,
                truePositives + falseNegatives ? double(truePositives) / double(truePositives + falseNegatives) : 0.0,
                truePositives, truePositives + falseNegatives);
    std::printf("  queries without a face: %zu (their pictures count as missed)\n", noFace);
    std::printf("  first run (builds the index): %.2f s; second run (indexed): %.2f s; indexed query on average: "
                "%.2f s\n",
                first.seconds, second.seconds, indexedSeconds / double(pictures.size()));
    return 0;
}
