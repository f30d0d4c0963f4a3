// Soak (not a test): does one process's memory stay flat over a long run? Reads ../shared/data.
//
//   soak_memory [--data DIR] [--pictures N] [--rows N]
//
// 1. `quorvex-cli analyze --json` over the pictures of the dev sets (verify, agegender, detect) repeated to N
//    pictures (default 1000), in one process: resident memory after the first picture, the middle one and the
//    last, and the growth from the first to the last (goal: under 5 %).
// 2. `quorvex-cli compare --pairs --json -v` over a CSV of ROWS rows (default 2000), verify/pairs.csv repeated:
//    resident memory after the first row, the middle and the last, and how many pictures were analysed against
//    how many distinct pictures the rows name (goal: each once).
// Both run the command line in process, as quorvex-cli would; memory is read from /proc/self/status after the
// first output line and every tenth of the run. --pictures 0 or --rows 0 leaves that part out.
#include "Cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A field of /proc/self/status in KiB (VmRSS: resident now, VmHWM: the peak so far).
long StatusKib(const std::string &aField)
{
    std::ifstream lStatus("/proc/self/status");
    std::string lLine;
    while (std::getline(lStatus, lLine))
        if (lLine.rfind(aField + ":", 0) == 0)
            return std::atol(lLine.c_str() + aField.size() + 1);
    return -1;
}

// Output that counts its lines and notes (and prints at once) the resident memory as given lines end.
class MemoryAtLines : public std::streambuf {
public:
    MemoryAtLines(std::set<size_t> aMarks, const char *aUnit) : FMarks(std::move(aMarks)), FUnit(aUnit) {}

    const std::map<size_t, long> &Samples() const { return FSamples; }

protected:
    int_type overflow(int_type c) override
    {
        if (c == '\n' && FMarks.count(++FLines)) {
            FSamples[FLines] = StatusKib("VmRSS");
            std::printf("  after %s %5zu: %7.1f MiB\n", FUnit, FLines, FSamples[FLines] / 1024.0);
        }
        return c;
    }

private:
    std::set<size_t> FMarks;
    const char *FUnit;
    size_t FLines = 0;
    std::map<size_t, long> FSamples;
};

struct Run {
    int status = 0;
    std::map<size_t, long> rss;  // KiB after line n
    std::string err;
};

// Runs the command line in this process; resident memory is noted after output line 1 and every tenth of n.
Run RunCli(const std::vector<std::string> &aArgs, size_t aLines, const char *aUnit)
{
    std::set<size_t> lMarks = {1};
    for (size_t lTenth = 1; lTenth <= 10; ++lTenth)
        lMarks.insert(std::max<size_t>(1, aLines * lTenth / 10));
    MemoryAtLines lMeter(std::move(lMarks), aUnit);
    std::ostream lOut(&lMeter);
    std::ostringstream lErr;
    Run lRun;
    lRun.status = quorvex::cli::Run(aArgs, lOut, lErr);
    lRun.rss = lMeter.Samples();
    lRun.err = lErr.str();
    return lRun;
}

void PrintGrowth(const Run &aRun)
{
    if (aRun.rss.empty()) {
        std::printf("  no output; the command said:\n%s", aRun.err.substr(0, 500).c_str());
        return;
    }
    const long lFirst = aRun.rss.begin()->second;
    const long lMiddle = std::next(aRun.rss.begin(), static_cast<long>(aRun.rss.size() / 2))->second;
    const long lLast = aRun.rss.rbegin()->second;
    // The first pictures also fill the engine's lasting buffers; the second half shows what a picture leaves.
    std::printf("  growth first -> last %+.2f %%, middle -> last %+.2f %% (goal under 5 %%); process peak %.1f MiB\n",
                100.0 * (lLast - lFirst) / lFirst, 100.0 * (lLast - lMiddle) / lMiddle, StatusKib("VmHWM") / 1024.0);
}

std::vector<std::string> DevPictures(const fs::path &aData)
{
    std::vector<std::string> lPictures;
    for (const char *lSet : {"verify/img", "agegender/img", "detect/img"})
        for (const auto &lEntry : fs::recursive_directory_iterator(aData / lSet))
            if (lEntry.is_regular_file())
                lPictures.push_back(lEntry.path().string());
    std::sort(lPictures.begin(), lPictures.end());
    return lPictures;
}

void SoakAnalyze(const fs::path &aData, size_t aCount)
{
    const std::vector<std::string> lDev = DevPictures(aData);
    if (lDev.empty())
        return;
    std::vector<std::string> lArgs = {"analyze", "--json"};
    for (size_t i = 0; i < aCount; ++i)
        lArgs.push_back(lDev[i % lDev.size()]);
    std::printf("analyze: %zu pictures (%zu distinct, repeated), one process\n", aCount, lDev.size());
    const Run lRun = RunCli(lArgs, aCount, "picture");
    std::printf("  exit status %d\n", lRun.status);
    PrintGrowth(lRun);
}

// verify/pairs.csv repeated to `rows` rows, with absolute paths, in a temporary file.
std::pair<fs::path, size_t> PairsFile(const fs::path &aData, size_t aRows)
{
    std::ifstream lIn(aData / "verify/pairs.csv");
    std::string lLine;
    std::getline(lIn, lLine);  // header
    std::vector<std::pair<std::string, std::string>> lPairs;
    while (std::getline(lIn, lLine)) {
        const size_t lComma = lLine.find(',');
        const size_t lSecond = lLine.find(',', lComma + 1);
        if (lComma != std::string::npos)
            lPairs.emplace_back((aData / "verify" / lLine.substr(0, lComma)).string(),
                                (aData / "verify" / lLine.substr(lComma + 1, lSecond - lComma - 1)).string());
    }
    const fs::path lFile = fs::temp_directory_path() / ("soak_pairs_" + std::to_string(::getpid()) + ".csv");
    std::ofstream lOut(lFile);
    std::set<std::string> lDistinct;
    for (size_t i = 0; i < aRows && !lPairs.empty(); ++i) {
        const auto &[a, b] = lPairs[i % lPairs.size()];
        lOut << a << ',' << b << '\n';
        lDistinct.insert(a);
        lDistinct.insert(b);
    }
    return {lFile, lDistinct.size()};
}

// Lines of the verbose output that report one picture's analysis ("PATH: N faces, M ms").
size_t AnalysisLines(const std::string &aErr)
{
    std::istringstream lLines(aErr);
    std::string lLine;
    size_t lCount = 0;
    while (std::getline(lLines, lLine))
        if (lLine.find(" faces, ") != std::string::npos && lLine.ends_with(" ms"))
            ++lCount;
    return lCount;
}

void SoakPairs(const fs::path &aData, size_t aRows)
{
    const auto [file, distinct] = PairsFile(aData, aRows);
    std::printf("compare --pairs: %zu rows naming %zu distinct pictures, one process\n", aRows, distinct);
    const Run lRun = RunCli({"compare", "--pairs", file.string(), "--json", "--verbose"}, aRows, "row");
    fs::remove(file);
    std::printf("  exit status %d; pictures analysed: %zu (each once: %s)\n", lRun.status, AnalysisLines(lRun.err),
                AnalysisLines(lRun.err) == distinct ? "yes" : "no");
    PrintGrowth(lRun);
}

}  // namespace

int main(int argc, char **argv)
{
    fs::path lData = QUORVEX_DATA_DIR;
    size_t lPictures = 1000;
    size_t lRows = 2000;
    for (int i = 1; i < argc; i += 2) {
        const std::string lOption = argv[i];
        if (i + 1 == argc || (lOption != "--data" && lOption != "--pictures" && lOption != "--rows")) {
            std::fprintf(stderr, "usage: soak_memory [--data DIR] [--pictures N] [--rows N]\n");
            return 64;
        }
        if (lOption == "--data")
            lData = argv[i + 1];
        else if (lOption == "--pictures")
            lPictures = std::strtoul(argv[i + 1], nullptr, 10);
        else
            lRows = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (!fs::is_directory(lData / "verify")) {
        std::fprintf(stderr, "soak_memory: no evaluation data at %s (--data DIR)\n", lData.string().c_str());
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known: a soak runs long
    std::printf("resident at start: %.1f MiB\n", StatusKib("VmRSS") / 1024.0);
    if (lPictures > 0)
        SoakAnalyze(lData, lPictures);
    if (lRows > 0)
        SoakPairs(lData, lRows);
    return 0;
}
