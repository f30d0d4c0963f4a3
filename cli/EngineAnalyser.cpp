/*
 * Turns one picture file into the faces an index keeps. The constructor starts the engine, and
 * Analyse then reads the picture, runs EveryFace and keeps the faces that have a feature. Failures
 * of a picture are returned, not thrown: a file that cannot be read sets error, a failing engine
 * sets engineError.
 */
#include "EngineAnalyser.h"

#include "AnalysisSettings.h"
#include "Pictures.h"

namespace quorvex::cli {

namespace {

// The reader names the file; the index keeps the reason alone, shown later under the name of that run.
std::string WithoutPath(const std::string &aMessage, const std::string &aPath)
{
    // "a/b.jpg: not a picture" with the path "a/b.jpg" gives "not a picture"; a message without
    // that prefix is kept whole.
    const std::string lPrefix = aPath + ": ";
    return aMessage.compare(0, lPrefix.size(), lPrefix) == 0 ? aMessage.substr(lPrefix.size()) : aMessage;
}

}  // namespace

EngineAnalyser::EngineAnalyser(int32_t aThreads)
{
    FEngine.SetThreads(aThreads);
    if (const std::string lFailed = face::StartEngines(FEngine, false); !lFailed.empty())
        throw std::runtime_error("the face engine could not start: " + lFailed);
}

collection::PictureAnalysis EngineAnalyser::Analyse(const std::string &aPath)
{
    collection::PictureAnalysis lAnalysis;
    platform::PictureRows lRows;
    try {
        lRows = ReadPictureForAnalysis(aPath);
    } catch (const PictureError &lError) {
        lAnalysis.error = WithoutPath(lError.what(), aPath);
        return lAnalysis;
    }
    try {
        std::vector<TAnalysedFace> lFaces = EveryFace(FEngine, std::move(lRows));
        // Numbers start at 1 and count the skipped faces too: if the second of three has no
        // feature, faces 1 and 3 are kept.
        for (size_t i = 0; i < lFaces.size(); ++i)
            if (!lFaces[i].Feature.empty())
                lAnalysis.faces.push_back(
                    {static_cast<int32_t>(i + 1), lFaces[i].Info.FaceRect, std::move(lFaces[i].Feature)});
    } catch (const std::exception &lError) {
        lAnalysis.engineError = std::string("the face engine failed: ") + lError.what();
    }
    return lAnalysis;
}

}  // namespace quorvex::cli
