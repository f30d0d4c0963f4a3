#include "Cli.h"

#include "FaceEngine.h"
#include "Json.h"
#include "Options.h"
#include "PairsFile.h"
#include "Pictures.h"

#include "Base64.h"

#include <QGuiApplication>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>

#ifndef QUORVEX_VERSION
#define QUORVEX_VERSION "unknown"
#endif

namespace quorvex::cli {

namespace {

// The recognition engine's similarity runs from 0 to 100; from 50 on, two faces show the same person.
constexpr float kSamePersonThreshold = 50.0f;
// The window's face annotation: blue boxes (blue in the high byte), 3 pixels wide.
constexpr platform::TColor kFaceColor = 0xFF0000;
constexpr int kFacePenWidth = 3;
constexpr int kFaceTextSize = 12;

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Utf8(const std::u16string &text)
{
    return QString::fromStdU16String(text).toStdString();
}

// Timing lines on standard error, when asked for.
class Verbose {
public:
    Verbose(std::ostream &err, bool enabled) : err_(enabled ? &err : nullptr) {}
    void Line(const std::string &text) const
    {
        if (err_)
            *err_ << "quorvex-cli: " << text << "\n";
    }
    TOnLogEvent LogSink() const
    {
        if (!err_)
            return {};
        return [err = err_](const std::u16string &line) { *err << Utf8(line) << "\n"; };
    }

private:
    std::ostream *err_;
};

// ---- compare ------------------------------------------------------------------------------------------------

struct PictureFeature {
    std::optional<std::vector<uint8_t>> feature;
    ExitCode code = kExitOk;
    std::string error;
};

// The first face's feature of each picture, so that a picture named in many rows is analysed once.
class FeatureCache {
public:
    FeatureCache(FaceEngine &engine, const Verbose &verbose) : engine_(engine), verbose_(verbose) {}

    const PictureFeature &Get(const std::string &path)
    {
        auto found = cache_.find(path);
        if (found == cache_.end())
            found = cache_.emplace(path, Analyse(path)).first;
        return found->second;
    }

private:
    PictureFeature Analyse(const std::string &path)
    {
        const Clock::time_point start = Clock::now();
        platform::Bitmap bitmap;
        try {
            ReadPicture(path, bitmap);
        } catch (const PictureError &error) {
            return {std::nullopt, kExitBadFile, error.what()};
        }
        size_t faces = 0;
        PictureFeature result;
        try {
            result.feature = engine_.FirstFeature(bitmap, faces);
        } catch (const std::exception &error) {
            return {std::nullopt, kExitEngineFailed, "the face engine failed on " + path + ": " + error.what()};
        }
        verbose_.Line(path + ": " + std::to_string(faces) + " faces, " + std::to_string(MillisecondsSince(start)) +
                      " ms");
        if (!result.feature) {
            result.code = kExitNoFace;
            result.error = faces == 0 ? "no face found in " + path : "no face feature could be taken from " + path;
        }
        return result;
    }

    FaceEngine &engine_;
    const Verbose &verbose_;
    std::map<std::string, PictureFeature> cache_;
};

struct Comparison {
    std::string a;  // as the user named them
    std::string b;
    std::optional<float> similarity;
    ExitCode code = kExitOk;
    std::string error;
};

Comparison NamedComparison(const std::string &a, const std::string &b)
{
    Comparison row;
    row.a = a;
    row.b = b;
    return row;
}

// Compares the pictures at pathA and pathB, reported under the names a and b.
Comparison Compare(FaceEngine &engine, FeatureCache &cache, const std::string &a, const std::string &b,
                   const std::string &pathA, const std::string &pathB)
{
    Comparison row = NamedComparison(a, b);
    for (const std::string *path : {&pathA, &pathB}) {
        const PictureFeature &picture = cache.Get(*path);
        if (picture.code != kExitOk) {
            row.code = picture.code;
            row.error = picture.error;
            return row;
        }
    }
    row.similarity = engine.Match(*cache.Get(pathA).feature, *cache.Get(pathB).feature);
    if (!row.similarity) {
        row.code = kExitEngineFailed;
        row.error = "the face engine could not compare " + pathA + " with " + pathB;
    }
    return row;
}

std::string ComparisonLine(const Comparison &row, bool json)
{
    const bool same = row.similarity && *row.similarity >= kSamePersonThreshold;
    if (json) {
        JsonObject object;
        object.String("a", row.a).String("b", row.b);
        if (row.similarity)
            object.Number("similarity", *row.similarity).Boolean("same_person", same);
        else
            object.String("error", row.error);
        return object.Text();
    }
    if (!row.similarity)
        return row.a + "  " + row.b + "  error: " + row.error;
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(*row.similarity));
    return row.a + "  " + row.b + "  " + score + "  " + (same ? "same person" : "different people");
}

// ---- analyze ------------------------------------------------------------------------------------------------

struct PictureReport {
    std::string file;
    int width = 0;
    int height = 0;
    std::vector<FaceReport> faces;
    ExitCode code = kExitOk;
    std::string error;
};

// Base64 of the feature without the line breaks the encoder puts after every 76 characters.
std::string FeatureText(const std::vector<uint8_t> &feature)
{
    std::string text = platform::Base64::Encode(feature);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
    return text;
}

const char *GenderWord(int32_t gender)
{
    return gender == 0 ? "male" : gender == 1 ? "female" : "unknown";
}

std::string FaceJson(const FaceReport &face)
{
    const IMG_RECT &r = face.info.FaceRect;
    JsonObject object;
    object.Raw("box", "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
                          "," + std::to_string(r.bottom) + "]")
        .Integer("orient", face.info.FaceOrient)
        .Integer("age", face.info.Age)
        .Integer("gender", face.info.Gender);
    if (face.feature)
        object.String("feature", FeatureText(*face.feature));
    else
        object.Null("feature");
    return object.Text();
}

std::string AnalysisLines(const PictureReport &report, bool json)
{
    if (json) {
        JsonObject object;
        object.String("file", report.file);
        if (report.code != kExitOk)
            return object.String("error", report.error).Text();
        std::string faces = "[";
        for (const FaceReport &face : report.faces)
            faces += (faces.size() > 1 ? "," : "") + FaceJson(face);
        return object.Integer("width", report.width).Integer("height", report.height).Raw("faces", faces + "]").Text();
    }
    if (report.code != kExitOk)
        return report.file + "  error: " + report.error;
    std::string text = report.file + "  " + std::to_string(report.width) + " x " + std::to_string(report.height) +
                       "  " + std::to_string(report.faces.size()) + (report.faces.size() == 1 ? " face" : " faces");
    for (size_t i = 0; i < report.faces.size(); ++i) {
        const TFaceBaseInfo &info = report.faces[i].info;
        const IMG_RECT &r = info.FaceRect;
        text += "\n  face " + std::to_string(i + 1) + "  box " + std::to_string(r.left) + " " + std::to_string(r.top) +
                " " + std::to_string(r.right) + " " + std::to_string(r.bottom) + "  orient " +
                std::to_string(info.FaceOrient) + "  age " + std::to_string(info.Age) + "  " + GenderWord(info.Gender);
        text += "\n    feature " + (report.faces[i].feature ? FeatureText(*report.faces[i].feature) : "(none)");
    }
    return text;
}

// Draws the faces as the window does and writes the picture; the format follows OUT's extension.
bool Annotate(const platform::Bitmap &bitmap, const std::vector<FaceReport> &faces, const std::string &out)
{
    platform::Bitmap copy;
    copy.Assign(bitmap);
    platform::Canvas canvas(copy);
    for (size_t i = 0; i < faces.size(); ++i)
        TFaceAnalyzer::DrawFaceRectAgeGender(canvas, static_cast<int32_t>(i + 1), faces[i].info, kFaceColor,
                                             kFacePenWidth, true, kFaceTextSize);
    return copy.Image().save(QString::fromStdString(out));
}

// ---- running ------------------------------------------------------------------------------------------------

// Starts the engines once for the whole run; false (with the reason on err) when they cannot start.
bool StartEngine(FaceEngine &engine, const Verbose &verbose, std::ostream &err)
{
    const Clock::time_point start = Clock::now();
    const std::string failed = engine.Start();
    if (!failed.empty()) {
        const char *models = std::getenv("QUORVEX_MODELS");
        err << "quorvex-cli: the face engine could not start: " << failed << "; are the models in "
            << (models && *models ? models : "the models folder beside the program") << "? (--models DIR)\n";
        return false;
    }
    verbose.Line("face engines started in " + std::to_string(MillisecondsSince(start)) + " ms");
    return true;
}

int RunCompare(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    FaceEngine engine(verbose.LogSink());
    if (!StartEngine(engine, verbose, err))
        return kExitEngineFailed;
    FeatureCache cache(engine, verbose);
    const std::string &a = options.files[0];
    const std::string &b = options.files[1];
    const Comparison row = Compare(engine, cache, a, b, a, b);
    out << ComparisonLine(row, options.json) << "\n";
    return row.code;
}

// A pairs file names its pictures relative to its own folder.
std::string Resolve(const std::filesystem::path &folder, const std::string &name)
{
    const std::filesystem::path path(name);
    return path.is_absolute() ? name : (folder / path).string();
}

int RunPairs(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
    const std::string &file = *options.pairsFile;
    std::ifstream in(file);
    if (!in || std::filesystem::is_directory(file)) {
        err << "quorvex-cli: " << file << ": cannot open the pairs file\n";
        return kExitBadFile;
    }
    const std::vector<PairRow> rows = ReadPairs(in);
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();

    FaceEngine engine(verbose.LogSink());
    if (!StartEngine(engine, verbose, err))
        return kExitEngineFailed;
    FeatureCache cache(engine, verbose);
    int worst = kExitOk;
    for (const PairRow &pair : rows) {
        Comparison row = NamedComparison(pair.a, pair.b);
        if (!pair.error.empty()) {
            row.code = kExitBadFile;
            row.error = pair.error;
        } else {
            row = Compare(engine, cache, pair.a, pair.b, Resolve(folder, pair.a), Resolve(folder, pair.b));
        }
        out << ComparisonLine(row, options.json) << std::endl;  // each line as soon as it is known
        worst = std::max<int>(worst, row.code);
    }
    return worst;
}

int RunAnalyze(const Options &options, std::ostream &out, std::ostream &err, const Verbose &verbose)
{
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
            report.error = error.what();
        } catch (const std::exception &error) {
            report.code = kExitEngineFailed;
            report.error = "the face engine failed on " + file + ": " + error.what();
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

int Run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
    Options options;
    try {
        options = ParseArguments(args);
    } catch (const UsageError &error) {
        err << "quorvex-cli: " << error.what() << "\nTry 'quorvex-cli --help'.\n";
        return kExitUsage;
    }
    if (options.help) {
        out << UsageText();
        return kExitOk;
    }
    if (options.version) {
        out << "quorvex-cli " << QUORVEX_VERSION << "\n";
        return kExitOk;
    }
    if (options.modelsDir)
        setenv("QUORVEX_MODELS", options.modelsDir->c_str(), 1);
    const std::unique_ptr<QGuiApplication> application = options.annotateTo ? EnsureGuiApplication() : nullptr;
    const Verbose verbose(err, options.verbose);
    if (options.command == Command::Analyze)
        return RunAnalyze(options, out, err, verbose);
    return options.pairsFile ? RunPairs(options, out, err, verbose) : RunCompare(options, out, err, verbose);
}

} // namespace quorvex::cli
