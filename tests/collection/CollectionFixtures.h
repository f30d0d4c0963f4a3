// What the collection's tests stand in for the engine and the caller with (features made up from one value, a
// scorer on them, an analyser scripted by the pictures' text, an observer that keeps what it is told), and the
// fixtures that run the collection with them.
#pragma once

#include "Collection.h"
#include "FeatureFormat.h"
#include "IndexRefresh.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace collection_fakes {

using namespace quorvex::collection;
namespace fs = std::filesystem;

// A feature as the recognition library writes it, with `value` in every place but the first, which is `first`.
inline std::vector<uint8_t> Feature(float aFirst, float aValue = 0.0f,
                                    uint16_t aVersion = quorvex::face::kFeatureVersion)
{
    std::array<float, kDescriptorLength> lDescriptor;
    lDescriptor.fill(aValue);
    lDescriptor[0] = aFirst;
    std::vector<uint8_t> lBytes = quorvex::face::FeatureBytes(lDescriptor);
    lBytes[4] = static_cast<uint8_t>(aVersion);
    lBytes[5] = static_cast<uint8_t>(aVersion >> 8);
    return lBytes;
}

// The fault a store operation fails with; nullopt when it does not fail.
inline std::optional<IndexFault> FaultOf(const std::function<void()> &aOperation)
{
    try {
        aOperation();
    } catch (const IndexError &lError) {
        return lError.Fault();
    }
    return std::nullopt;
}

inline float FirstValue(std::span<const uint8_t> aFeature)
{
    float lValue = 0;
    std::memcpy(&lValue, aFeature.data() + kDescriptorOffset, 4);
    return lValue;
}

// A score that falls with the distance of the first values, as the library's does; counts its calls.
struct CountingScorer {
    int calls = 0;
    std::optional<float> operator()(std::span<const uint8_t> a, std::span<const uint8_t> b)
    {
        ++calls;
        const float d = std::fabs(FirstValue(a) - FirstValue(b));
        if (std::isnan(d))
            return std::nullopt;
        return 100.0f - d;
    }
};

// Analyses a "picture" by its text: "faces N" gives N faces whose feature holds N; "tracks N" is a video with N
// tracks, the i-th from i to i + 0.5 seconds with two features holding N and N + 0.25; "broken" cannot be read;
// "engine" makes the engine fail; "stopped" is a video whose analysis the caller's stop (raised here) cut short.
// Records what it analysed, across workers, and how many of those pictures came read ahead; raises `stop` once it
// has analysed `stopAfter` pictures.
struct Script {
    std::mutex mutex;
    std::vector<std::string> analysed;
    size_t readAhead = 0;
    size_t stopAfter = 0;  // 0: never
    std::atomic<bool> stop{false};
    std::function<void(const std::string &aPath)> onAnalyse;  // called first, under the lock
};

// A scripted picture's text, read ahead.
struct ScriptedRead : ReadPicture {
    std::string text;
};

inline std::unique_ptr<ReadPicture> ReadScript(const std::string &aPath)
{
    auto lRead = std::make_unique<ScriptedRead>();
    std::ifstream lIn(aPath);
    lRead->text.assign(std::istreambuf_iterator<char>(lIn), {});
    return lRead;
}

class ScriptedAnalyser : public PictureAnalyser {
public:
    explicit ScriptedAnalyser(Script &aScript) : FScript(aScript) {}
    PictureAnalysis Analyse(const std::string &aPath) override { return Analysed(aPath, ReadScript(aPath), false); }
    PictureAnalysis AnalyseRead(const std::string &aPath, std::unique_ptr<ReadPicture> aPicture) override
    {
        return Analysed(aPath, std::move(aPicture), true);
    }

private:
    PictureAnalysis Analysed(const std::string &aPath, std::unique_ptr<ReadPicture> aPicture, bool aAhead)
    {
        std::istringstream lIn(dynamic_cast<const ScriptedRead &>(*aPicture).text);
        std::string lWord;
        int lCount = 0;
        lIn >> lWord >> lCount;
        {
            std::lock_guard lLock(FScript.mutex);
            if (FScript.onAnalyse)
                FScript.onAnalyse(aPath);
            FScript.analysed.push_back(fs::path(aPath).filename().string());
            FScript.readAhead += aAhead ? 1 : 0;
            if (FScript.analysed.size() == FScript.stopAfter || lWord == "stopped")
                FScript.stop = true;
        }
        PictureAnalysis lAnalysis;
        if (lWord == "broken")
            lAnalysis.error = "a JPEG picture that could not be decoded";
        else if (lWord == "engine")
            lAnalysis.engineError = "the face engine failed";
        lAnalysis.stopped = lWord == "stopped";
        const auto lValue = static_cast<float>(lCount);
        for (int i = 1; i <= lCount; ++i) {
            if (lWord == "tracks")
                lAnalysis.tracks.push_back({i, i * 1.0, i + 0.5, 30.0f, {Feature(lValue), Feature(lValue + 0.25f)}});
            else
                lAnalysis.faces.push_back({i, {0, 0, 10 * i, 10 * i}, Feature(lValue)});
        }
        return lAnalysis;
    }

    Script &FScript;
};

// Keeps what the collection reports.
struct Recorder : Observer {
    std::vector<Notice> notices;
    std::vector<IndexSummary> summaries;
    void Noticed(const Notice &aNotice) override { notices.push_back(aNotice); }
    void Progressed(size_t, size_t, size_t) override {}
    void Refreshed(const IndexSummary &aSummary) override { summaries.push_back(aSummary); }
};

// A temporary folder to write pictures in.
class CollectionPartsTest : public ::testing::Test {
protected:
    std::string Path(const std::string &aName) const
    {
        return FDir.filePath(QString::fromStdString(aName)).toStdString();
    }
    std::string Read(const std::string &aName) const
    {
        std::ifstream lIn(Path(aName), std::ios::binary);
        return {std::istreambuf_iterator<char>(lIn), {}};
    }
    void Write(const std::string &aName, const std::string &aBytes) const
    {
        fs::create_directories(fs::path(Path(aName)).parent_path());
        std::ofstream(Path(aName), std::ios::binary) << aBytes;
    }

    QTemporaryDir FDir;
};

// The faces of similarity 99.5 or more to the query.
inline SearchSettings Near()
{
    SearchSettings lSettings;
    lSettings.minSimilarity = 99.5f;
    return lSettings;
}

// Runs the collection on places with the scripted analyser, and searches what it loaded.
class CollectionTest : public CollectionPartsTest {
protected:
    RefreshSettings Settings()
    {
        RefreshSettings lSettings;
        lSettings.isPicture = [](const std::string &aPath) { return fs::path(aPath).extension() == ".jpg"; };
        lSettings.makeAnalyser = [this] { return std::make_unique<ScriptedAnalyser>(FScript); };
        lSettings.workers = 2;
        return lSettings;
    }
    Outcome Run(const std::vector<std::string> &aPlaces, const OpenSettings &aOpen = {})
    {
        FScript.analysed.clear();
        FRecorder = {};
        FCollection = Collection::Open(aPlaces, aOpen, FRecorder);
        return FCollection.Refresh(Settings(), FRecorder);
    }
    std::vector<std::string> Found(float aFeature)
    {
        std::vector<std::string> lFound;
        for (const Hit &lHit : FCollection.Search(Feature(aFeature), CountingScorer(), Near()))
            lFound.push_back(fs::path(lHit.file).filename().string() + " " + std::to_string(lHit.face));
        return lFound;
    }

    bool Noticed(Event aWhat) const
    {
        return std::any_of(FRecorder.notices.begin(), FRecorder.notices.end(),
                           [aWhat](const Notice &aNotice) { return aNotice.what == aWhat; });
    }

    Script FScript;
    Recorder FRecorder;
    Collection FCollection;
};

}  // namespace collection_fakes
