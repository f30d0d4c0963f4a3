// analyze IMAGE...: every face of each picture, and with --annotate the picture with its faces drawn.
#include "Commands.h"
#include "Pictures.h"
#include "Report.h"

#include "AnalysisSettings.h"
#include "FileSystem.h"

#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace quorvex::cli {

namespace {

bool SameFile(const std::string &a, const std::string &b)
{
    std::error_code lError;
    return std::filesystem::equivalent(a, b, lError);
}

// Writes the picture to `out` in the format its extension names; "" when written, else the reason.
std::string WritePicture(const QImage &aImage, const std::string &aOut)
{
    const std::string lExt = platform::LowerExtension(aOut);
    const QByteArray lFormat = QByteArray::fromStdString(lExt.empty() ? lExt : lExt.substr(1));
    if (lFormat.isEmpty() || !QImageWriter::supportedImageFormats().contains(lFormat))
        return (lExt.empty() ? std::string("no extension") : "unknown picture type \"" + lExt + "\"") +
               " (name it .png, .jpg or .bmp)";
    std::error_code lError;
    if (std::filesystem::is_directory(aOut, lError))
        return "is a folder";
    const std::filesystem::path lFolder = std::filesystem::path(aOut).parent_path();
    if (!lFolder.empty() && !std::filesystem::is_directory(lFolder, lError))
        return "no such folder";
    QFile lFile(QString::fromStdString(aOut));
    if (!lFile.open(QIODevice::WriteOnly))
        return lFile.errorString().toStdString();
    QImageWriter lWriter(&lFile, lFormat);
    if (!lWriter.write(aImage))
        return lWriter.errorString().toStdString();
    return {};
}

// Draws the faces on the whole picture as the window does and writes it; "" when written, else the reason. The
// analysis read the picture reduced, so it is read again here, whole.
std::string Annotate(const std::string &aPicture, const std::vector<TAnalysedFace> &aFaces, const std::string &aOut)
{
    platform::Bitmap lCopy;
    try {
        ReadPicture(aPicture, lCopy);
    } catch (const PictureError &lError) {
        return lError.what();
    }
    platform::Canvas lCanvas(lCopy);
    TFaceBaseInfoList lInfos;
    for (const TAnalysedFace &lFace : aFaces)
        lInfos.push_back(lFace.Info);
    face::DrawFaces(lCanvas, lInfos);
    return WritePicture(lCopy.Image(), aOut);
}

// Fonts (for --annotate) need a GUI application; the command line never shows a window.
std::unique_ptr<QGuiApplication> EnsureGuiApplication()
{
    if (QCoreApplication::instance())
        return nullptr;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int sArgc = 1;
    static char sName[] = "quorvex-cli";
    static char *sArgv[] = {sName, nullptr};
    return std::make_unique<QGuiApplication>(sArgc, sArgv);
}

}  // namespace

int RunAnalyze(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    const std::unique_ptr<QGuiApplication> lApplication = aOptions.annotateTo ? EnsureGuiApplication() : nullptr;
    if (aOptions.annotateTo && SameFile(*aOptions.annotateTo, aOptions.files[0])) {
        Complain(aErr, *aOptions.annotateTo + ": --annotate names the input picture itself; the original is never "
                                              "overwritten: choose another file");
        return kExitUsage;
    }
    Engines lEngines(aOptions, aVerbose, aErr);
    int lWorst = kExitOk;
    for (const std::string &lFile : aOptions.files) {
        const Clock::time_point lStart = Clock::now();
        PictureReport lReport;
        lReport.file = lFile;
        try {
            platform::PictureRows lRows = ReadPictureForAnalysis(lFile);
            lReport.width = lRows.pictureWidth;
            lReport.height = lRows.pictureHeight;
            lReport.faces = EveryFace(lEngines.Get(), std::move(lRows));
            aVerbose.Line(lFile + ": " + std::to_string(lReport.faces.size()) + " faces, " +
                          std::to_string(MillisecondsSince(lStart)) + " ms");
        } catch (const PictureError &lError) {
            lReport.code = kExitBadFile;
            lReport.error = lError.Reason();  // the report names the file
        } catch (const EngineStartError &) {
            throw;
        } catch (const std::exception &lError) {  // the engine's failure, or an exception of a library
            lReport.code = kExitEngineFailed;
            lReport.error = std::string("the face engine failed: ") + lError.what();
        }
        aOut << AnalysisLines(lReport, aOptions.json) << std::endl;
        lWorst = std::max<int>(lWorst, lReport.code);
        if (aOptions.annotateTo && lReport.code == kExitOk) {
            const std::string lProblem = Annotate(lFile, lReport.faces, *aOptions.annotateTo);
            if (!lProblem.empty()) {
                Complain(aErr, *aOptions.annotateTo + ": cannot write the annotated picture: " + lProblem);
                lWorst = std::max<int>(lWorst, kExitBadFile);
            }
        }
    }
    return lWorst;
}

}  // namespace quorvex::cli
