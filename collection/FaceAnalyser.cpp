/*
 * Turns a picture file into numbered faces in two steps that can run apart: Read decodes without
 * an engine, AnalyseRead runs this object's engines on the result. Between them travels a
 * PictureRead, holding rows or the reason there are none. Unreadable pictures and engine failures
 * end in separate fields of the analysis.
 */
#include "FaceAnalyser.h"

#include "AnalysisSettings.h"
#include "PictureFile.h"
#include "PictureRows.h"

#include <stdexcept>

namespace quorvex::collection {

FaceAnalyser::FaceAnalyser(int32_t aThreads)
{
    FAnalyzer.SetThreads(aThreads);
    if (const std::string lFailed = face::StartEngines(FAnalyzer, false); !lFailed.empty())
        throw std::runtime_error("the face engine could not start: " + lFailed);
}

namespace {

struct PictureRead : ReadPicture {
    platform::PictureRows rows;
    std::string error;  // the reader's words, when it could not read the picture
};

}  // namespace

std::unique_ptr<ReadPicture> FaceAnalyser::Read(const std::string &aPath)
{
    auto lRead = std::make_unique<PictureRead>();
    try {
        lRead->rows = platform::ReadPictureRows(aPath, TFaceAnalyzer::AnalysisSide(TFaceAnalyzer::kDefaultScale));
    } catch (const platform::PictureError &lError) {
        // Kept instead of thrown, so that the reason reaches AnalyseRead; other exceptions pass
        // through.
        lRead->error = lError.Reason();
    }
    return lRead;
}

PictureAnalysis FaceAnalyser::Analyse(const std::string &aPath)
{
    return AnalyseRead(aPath, Read(aPath));
}

PictureAnalysis FaceAnalyser::AnalyseRead(const std::string &aPath, std::unique_ptr<ReadPicture> aPicture)
{
    // Null for a missing picture as for another kind of ReadPicture: either way the path is read
    // afresh, once, since Read returns a PictureRead.
    auto *lRead = dynamic_cast<PictureRead *>(aPicture.get());
    if (lRead == nullptr)
        return Analyse(aPath);
    PictureAnalysis lAnalysis;
    if (!lRead->error.empty()) {
        lAnalysis.error = std::move(lRead->error);
        return lAnalysis;
    }
    platform::PictureRows &lRows = lRead->rows;
    // Taken before the rows are moved away, as the failure message needs it.
    const std::string lSize = std::to_string(lRows.pictureWidth) + " x " + std::to_string(lRows.pictureHeight);
    try {
        TFaceAnalysis lFaces = FAnalyzer.AnalyseFaces(std::move(lRows));
        if (!lFaces.Detected) {
            lAnalysis.engineError = "face detection failed on the picture (" + lSize + " pixels)";
            return lAnalysis;
        }
        // Numbers count the skipped faces too: if the second of three has no feature, 1 and 3 are
        // kept.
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
