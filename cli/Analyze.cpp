// analyze IMAGE...: every face of each picture, and with --annotate the picture with its faces drawn.
#include "Commands.h"
#include "Pictures.h"
#include "Report.h"

#include "AnalysisSettings.h"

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
    std::error_code error;
    return std::filesystem::equivalent(a, b, error);
}

// Writes the picture to `out` in the format its extension names; "" when written, else the reason.
std::string WritePicture(const QImage &image, const std::string &out)
{
    const std::string ext = face::LowerExtension(out);
    const QByteArray format = QByteArray::fromStdString(ext.empty() ? ext : ext.substr(1));
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format))
        return (ext.empty() ? std::string("no extension") : "unknown picture type \"" + ext + "\"") +
               " (name it .png, .jpg or .bmp)";
    std::error_code error;
    if (std::filesystem::is_directory(out, error))
        return "is a folder";
    const std::filesystem::path folder = std::filesystem::path(out).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, error))
        return "no such folder";
    QFile file(QString::fromStdString(out));
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString().toStdString();
    QImageWriter writer(&file, format);
    if (!writer.write(image))
        return writer.errorString().toStdString();
    return {};
}

// Draws the faces as the window does and writes the picture; "" when written, else the reason.
std::string Annotate(const platform::Bitmap &bitmap, const std::vector<FaceReport> &faces, const std::string &out)
{
    platform::Bitmap copy;
    copy.Assign(bitmap);
    platform::Canvas canvas(copy);
    TFaceBaseInfoList infos;
    for (const FaceReport &face : faces)
        infos.push_back(face.info);
    face::DrawFaces(canvas, infos);
    return WritePicture(copy.Image(), out);
}

// Fonts (for --annotate) need a GUI application; the command line never shows a window.
std::unique_ptr<QGuiApplication> EnsureGuiApplication()
{
    if (QCoreApplication::instance())
        return nullptr;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "quorvex-cli";
    static char *argv[] = {name, nullptr};
    return std::make_unique<QGuiApplication>(argc, argv);
}

}  // namespace

int RunAnalyze(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    const std::unique_ptr<QGuiApplication> application = options.annotateTo ? EnsureGuiApplication() : nullptr;
    if (options.annotateTo && SameFile(*options.annotateTo, options.files[0])) {
        Complain(err, *options.annotateTo + ": --annotate names the input picture itself; the original is never "
                                            "overwritten: choose another file");
        return kExitUsage;
    }
    Engines engines(options, verbose, err);
    int worst = kExitOk;
    for (const std::string &file : options.files) {
        const Clock::time_point start = Clock::now();
        PictureReport report;
        report.file = file;
        platform::Bitmap bitmap;
        try {
            ReadPicture(file, bitmap);
            report.width = bitmap.Width();
            report.height = bitmap.Height();
            report.faces = engines.Get().Analyze(bitmap);
            verbose.Line(file + ": " + std::to_string(report.faces.size()) + " faces, " +
                         std::to_string(MillisecondsSince(start)) + " ms");
        } catch (const PictureError &error) {
            report.code = kExitBadFile;
            report.error = error.Reason();  // the report names the file
        } catch (const EngineStartError &) {
            throw;
        } catch (const std::exception &error) {  // the engine's failure, or an exception of a library
            report.code = kExitEngineFailed;
            report.error = std::string("the face engine failed: ") + error.what();
        }
        out << AnalysisLines(report, options.json) << std::endl;
        worst = std::max<int>(worst, report.code);
        if (options.annotateTo && report.code == kExitOk) {
            const std::string problem = Annotate(bitmap, report.faces, *options.annotateTo);
            if (!problem.empty()) {
                Complain(err, *options.annotateTo + ": cannot write the annotated picture: " + problem);
                worst = std::max<int>(worst, kExitBadFile);
            }
        }
    }
    return worst;
}

}  // namespace quorvex::cli
