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
long StatusKib(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Output that counts its lines and notes (and prints at once) the resident memory as given lines end.
class MemoryAtLines : public std::streambuf {
public:
    MemoryAtLines(std::set<size_t> marks, const char *unit) : marks_(std::move(marks)), unit_(unit) {}

    const std::map<size_t, long> &Samples() const { return samples_; }

protected:
    int_type overflow(int_type c) override
    {
        if (c == '\n' && marks_.count(++lines_)) {
            samples_[lines_] = StatusKib("VmRSS");
            std::printf("  after %s %5zu: %7.1f MiB\n", unit_, lines_, samples_[lines_] / 1024.0);
        }
        return c;
    }

private:
    std::set<size_t> marks_;
    const char *unit_;
    size_t lines_ = 0;
    std::map<size_t, long> samples_;
};

struct Run {
    int status = 0;
    std::map<size_t, long> rss;  // KiB after line n
    std::string err;
};

// Runs the command line in this process; resident memory is noted after output line 1 and every tenth of n.
Run RunCli(const std::vector<std::string> &args, size_t lines, const char *unit)
{
    std::set<size_t> marks = {1};
    for (size_t tenth = 1; tenth <= 10; ++tenth)
        marks.insert(std::max<size_t>(1, lines * tenth / 10));
    MemoryAtLines meter(std::move(marks), unit);
    std::ostream out(&meter);
    std::ostringstream err;
    Run run;
    run.status = quorvex::cli::Run(args, out, err);
    run.rss = meter.Samples();
    run.err = err.str();
    return run;
}

void PrintGrowth(const Run &run)
{
    if (run.rss.empty()) {
        std::printf("  no output; the command said:\n%s", run.err.substr(0, 500).c_str());
        return;
    }
    const long first = run.rss.begin()->second;
    const long middle = std::next(run.rss.begin(), static_cast<long>(run.rss.size() / 2))->second;
    const long last = run.rss.rbegin()->second;
    // The first pictures also fill the engine's lasting buffers; the second half shows what a picture leaves.
    std::printf("  growth first -> last %+.2f %%, middle -> last %+.2f %% (goal under 5 %%); process peak %.1f MiB\n",
                100.0 * (last - first) / first, 100.0 * (last - middle) / middle, StatusKib("VmHWM") / 1024.0);
}

std::vector<std::string> DevPictures(const fs::path &data)
{
    std::vector<std::string> pictures;
    for (const char *set : {"verify/img", "agegender/img", "detect/img"})
        for (const auto &entry : fs::recursive_directory_iterator(data / set))
            if (entry.is_regular_file())
                pictures.push_back(entry.path().string());
    std::sort(pictures.begin(), pictures.end());
    return pictures;
}

void SoakAnalyze(const fs::path &data, size_t count)
{
    const std::vector<std::string> dev = DevPictures(data);
    if (dev.empty())
        return;
    std::vector<std::string> args = {"analyze", "--json"};
    for (size_t i = 0; i < count; ++i)
        args.push_back(dev[i % dev.size()]);
    std::printf("analyze: %zu pictures (%zu distinct, repeated), one process\n", count, dev.size());
    const Run run = RunCli(args, count, "picture");
    std::printf("  exit status %d\n", run.status);
    PrintGrowth(run);
}

// verify/pairs.csv repeated to `rows` rows, with absolute paths, in a temporary file.
std::pair<fs::path, size_t> PairsFile(const fs::path &data, size_t rows)
{
    std::ifstream in(data / "verify/pairs.csv");
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::pair<std::string, std::string>> pairs;
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        const size_t second = line.find(',', comma + 1);
        if (comma != std::string::npos)
            pairs.emplace_back((data / "verify" / line.substr(0, comma)).string(),
                               (data / "verify" / line.substr(comma + 1, second - comma - 1)).string());
    }
    const fs::path file = fs::temp_directory_path() / ("soak_pairs_" + std::to_string(::getpid()) + ".csv");
    std::ofstream out(file);
    std::set<std::string> distinct;
    for (size_t i = 0; i < rows && !pairs.empty(); ++i) {
        const auto &[a, b] = pairs[i % pairs.size()];
        out << a << ',' << b << '\n';
        distinct.insert(a);
        distinct.insert(b);
    }
    return {file, distinct.size()};
}

// Lines of the verbose output that report one picture's analysis ("PATH: N faces, M ms").
size_t AnalysisLines(const std::string &err)
{
    std::istringstream lines(err);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line))
        if (line.find(" faces, ") != std::string::npos && line.ends_with(" ms"))
            ++count;
    return count;
}

void SoakPairs(const fs::path &data, size_t rows)
{
    const auto [file, distinct] = PairsFile(data, rows);
    std::printf("compare --pairs: %zu rows naming %zu distinct pictures, one process\n", rows, distinct);
    const Run run = RunCli({"compare", "--pairs", file.string(), "--json", "--verbose"}, rows, "row");
    fs::remove(file);
    std::printf("  exit status %d; pictures analysed: %zu (each once: %s)\n", run.status, AnalysisLines(run.err),
                AnalysisLines(run.err) == distinct ? "yes" : "no");
    PrintGrowth(run);
}

}  // namespace

int main(int argc, char **argv)
{
    fs::path data = QUORVEX_DATA_DIR;
    size_t pictures = 1000;
    size_t rows = 2000;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 == argc || (option != "--data" && option != "--pictures" && option != "--rows")) {
            std::fprintf(stderr, "usage: soak_memory [--data DIR] [--pictures N] [--rows N]\n");
            return 64;
        }
        if (option == "--data")
            data = argv[i + 1];
        else if (option == "--pictures")
            pictures = std::strtoul(argv[i + 1], nullptr, 10);
        else
            rows = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (!fs::is_directory(data / "verify")) {
        std::fprintf(stderr, "soak_memory: no evaluation data at %s (--data DIR)\n", data.string().c_str());
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known: a soak runs long
    std::printf("resident at start: %.1f MiB\n", StatusKib("VmRSS") / 1024.0);
    if (pictures > 0)
        SoakAnalyze(data, pictures);
    if (rows > 0)
        SoakPairs(data, rows);
    return 0;
}
