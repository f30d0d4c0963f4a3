// analyze IMAGE...: every face of each picture, and with --annotate the picture with its faces drawn.
#include "Commands.h"
#include "Pictures.h"
#include "Report.h"

#include "AnalysisSettings.h"

#include <QGuiApplication>
#include <QString>

#include <algorithm>
#include <memory>

namespace quorvex::cli {

namespace {

// Draws the faces as the window does and writes the picture; the format follows OUT's extension.
bool Annotate(const platform::Bitmap &bitmap, const std::vector<FaceReport> &faces, const std::string &out)
{
    platform::Bitmap copy;
    copy.Assign(bitmap);
    platform::Canvas canvas(copy);
    TFaceBaseInfoList infos;
    for (const FaceReport &face : faces)
        infos.push_back(face.info);
    face::DrawFaces(canvas, infos);
    return copy.Image().save(QString::fromStdString(out));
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

} // namespace

int RunAnalyze(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    const std::unique_ptr<QGuiApplication> application = options.annotateTo ? EnsureGuiApplication() : nullptr;
    FaceEngine engine(verbose.LogSink());
    if (!StartEngine(engine, verbose, err))
        return kExitEngineFailed;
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
            report.faces = engine.Analyze(bitmap);
            verbose.Line(file + ": " + std::to_string(report.faces.size()) + " faces, " +
                         std::to_string(MillisecondsSince(start)) + " ms");
        } catch (const PictureError &error) {
            report.code = kExitBadFile;
            report.error = error.Reason();  // the report names the file
        } catch (const std::exception &error) {
            report.code = kExitEngineFailed;
            report.error = std::string("the face engine failed: ") + error.what();
        }
        out << AnalysisLines(report, options.json) << std::endl;
        worst = std::max<int>(worst, report.code);
        if (options.annotateTo && report.code == kExitOk && !Annotate(bitmap, report.faces, *options.annotateTo)) {
            err << "quorvex-cli: " << *options.annotateTo << ": cannot write the annotated picture\n";
            worst = std::max<int>(worst, kExitBadFile);
        }
    }
    return worst;
}

} // namespace quorvex::cli
