#include "FaceAnalyser.h"

#include "AnalysisSettings.h"
#include "PictureFile.h"

#include <stdexcept>

namespace quorvex::collection {

FaceAnalyser::FaceAnalyser(int32_t aThreads)
{
    FAnalyzer.SetThreads(aThreads);
    if (const std::string lFailed = face::StartEngines(FAnalyzer, false); !lFailed.empty())
        throw std::runtime_error("the face engine could not start: " + lFailed);
}

PictureAnalysis FaceAnalyser::Analyse(const std::string &aPath)
{
    PictureAnalysis lAnalysis;
    platform::Bitmap lBitmap;
    try {
        platform::ReadPictureFile(aPath, lBitmap);
    } catch (const platform::PictureError &lError) {
        lAnalysis.error = lError.Reason();
        return lAnalysis;
    }
    if (lBitmap.Empty()) {
        lAnalysis.error = "the picture is empty";
        return lAnalysis;
    }
    try {
        TFaceAnalysis lFaces = FAnalyzer.AnalyseFaces(lBitmap);
        if (!lFaces.Detected) {
            lAnalysis.engineError = "face detection failed on the picture (" + std::to_string(lBitmap.Width()) + " x " +
                                    std::to_string(lBitmap.Height()) + " pixels)";
            return lAnalysis;
        }
        for (size_t i = 0; i < lFaces.Faces.size(); ++i)
            if (!lFaces.Faces[i].Feature.empty())
                lAnalysis.faces.push_back({static_cast<int32_t>(i + 1), lFaces.Faces[i].Info.FaceRect,
                                           std::move(lFaces.Faces[i].Feature),
                                           static_cast<float>(lFaces.Faces[i].Info.Age)});
    } catch (const std::exception &lError) {
        lAnalysis.engineError = lError.what();
    }
    return lAnalysis;
}

}  // namespace quorvex::collection
