#include "EngineAnalyser.h"

#include "Pictures.h"

namespace quorvex::cli {

namespace {

// The reader names the file; the index keeps the reason alone, shown later under the name of that run.
std::string WithoutPath(const std::string &aMessage, const std::string &aPath)
{
    const std::string lPrefix = aPath + ": ";
    return aMessage.compare(0, lPrefix.size(), lPrefix) == 0 ? aMessage.substr(lPrefix.size()) : aMessage;
}

}  // namespace

EngineAnalyser::EngineAnalyser() : FEngine(TOnLogEvent{})
{
    if (const std::string lFailed = FEngine.Start(); !lFailed.empty())
        throw std::runtime_error("the face engine could not start: " + lFailed);
}

collection::PictureAnalysis EngineAnalyser::Analyse(const std::string &aPath)
{
    collection::PictureAnalysis lAnalysis;
    platform::Bitmap lBitmap;
    try {
        ReadPicture(aPath, lBitmap);
    } catch (const PictureError &lError) {
        lAnalysis.error = WithoutPath(lError.what(), aPath);
        return lAnalysis;
    }
    try {
        const std::vector<FaceReport> lFaces = FEngine.Analyze(lBitmap);
        for (size_t i = 0; i < lFaces.size(); ++i)
            if (lFaces[i].feature)
                lAnalysis.faces.push_back({static_cast<int32_t>(i + 1), lFaces[i].info.FaceRect, *lFaces[i].feature});
    } catch (const std::exception &lError) {
        lAnalysis.engineError = std::string("the face engine failed: ") + lError.what();
    }
    return lAnalysis;
}

}  // namespace quorvex::cli
