// quorvex-cli run in process: exit codes, messages, the JSON lines, the pairs file and the annotated picture.
// The cases that analyse faces use the real engine and are skipped when its models are not installed.
#include "Cli.h"
#include "RunCli.h"
#include "support/DemoPictures.h"
#include "support/InstalledModels.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using test_support::CliResult;
using test_support::Lines;
using test_support::ParseJson;
using test_support::RunCli;

using test_support::DemoPicture;

class CliRunTest : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }
    void Write(const std::string &name, const std::string &bytes) const
    {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    // A picture with no face in it: a smooth grey gradient.
    std::string Faceless(const std::string &name) const
    {
        QImage image(320, 240, QImage::Format_RGB888);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb(100 + x / 8, 100 + x / 8, 100 + y / 8));
        image.save(QString::fromStdString(Path(name)));
        return Path(name);
    }

    QTemporaryDir dir;
};

TEST_F(CliRunTest, UsageErrorsExitWith64AndSayWhatIsWrong)
{
    const CliResult result = RunCli({"compare", "only-one.jpg"});
    EXPECT_EQ(result.code, quorvex::cli::kExitUsage);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find("compare needs two pictures"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--help"), std::string::npos);
}

TEST_F(CliRunTest, HelpAndVersion)
{
    const CliResult help = RunCli({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char *text : {"compare A B", "--pairs FILE", "analyze IMAGE...", "--annotate", "--models", "--verbose"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    const CliResult version = RunCli({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "quorvex-cli " QUORVEX_TEST_VERSION "\n");
}

TEST_F(CliRunTest, EngineThatCannotStartExitsWith3AndNamesTheModelsFolder)
{
    const std::string empty = Path("no-models");
    std::filesystem::create_directory(empty);
    const CliResult result = RunCli({"compare", DemoPicture(1), DemoPicture(2), "--models", empty});
    EXPECT_EQ(result.code, quorvex::cli::kExitEngineFailed);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find("could not start"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(empty), std::string::npos) << result.err;
}

// A careless user and a hostile file: each failure is named with its reason and its exit status. None of these
// needs the face engine (it starts when the first picture is read), so they run without the models too.
TEST_F(CliRunTest, MisuseIsNamedWithItsReasonAndExitStatus)
{
    using namespace quorvex::cli;
    ASSERT_EQ(::mkfifo(Path("fifo.jpg").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(Path("fifo.csv").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("folder.jpg"));
    Write("text.jpg", "just some text");
    // A PNG header of 70000 x 50000 pixels, followed by the start of its data.
    Write("huge.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\x01\x11\x70\0\0\xC3\x50\x08\x02\0\0\0"
                                  "\x47\x06\xB4\x58\0\0\x10\0IDAT\x78\x9C",
                                  43));
    // 3 GB that are not a picture: refused from the first bytes (the file is sparse, so it costs no disk).
    Write("big.jpg", "not a picture");
    std::filesystem::resize_file(Path("big.jpg"), std::uintmax_t{3} << 30);
    Write("empty.csv", "");
    Write("header.csv", "\xEF\xBB\xBF"
                        "first,second,same\r\n\r\n");
    std::filesystem::copy_file(DemoPicture(1), Path("binary.csv"));
    std::filesystem::copy_file(DemoPicture(1), Path("mine.jpg"));
    const std::string evil = Path("evil\x1b]0;pwned\x07\x1b[2J.jpg");
    Write("evil.csv", "\"" + evil + "\",\"two\nlines.jpg\"\n");

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string words;  // in the output or the message
    };
    const Case cases[] = {
        {{"analyze", Path("folder.jpg")}, kExitBadFile, "folder.jpg  error: is a folder"},
        {{"analyze", Path("fifo.jpg")}, kExitBadFile, "fifo.jpg  error: not a regular file"},  // never blocks
        {{"analyze", "/dev/null"}, kExitBadFile, "/dev/null  error: not a regular file"},
        {{"analyze", Path("absent.jpg")}, kExitBadFile, "absent.jpg  error: no such file"},
        {{"analyze", Path("text.jpg")}, kExitBadFile, "error: not a picture"},
        {{"analyze", Path("big.jpg")}, kExitBadFile, "error: not a picture"},
        {{"analyze", Path("huge.png"), "--json"},
         kExitBadFile,
         "a PNG picture of 70000 x 50000 pixels is larger than the limit of 268435456 pixels"},
        {{"compare", Path("folder.jpg"), Path("text.jpg")}, kExitBadFile, "folder.jpg: is a folder"},
        {{"compare", "--pairs", Path("missing.csv")},
         kExitBadFile,
         "missing.csv: cannot use the pairs file: no such file"},
        {{"compare", "--pairs", Path("folder.jpg")}, kExitBadFile, "cannot use the pairs file: is a folder"},
        {{"compare", "--pairs", Path("fifo.csv")}, kExitBadFile, "cannot use the pairs file: not a regular file"},
        {{"compare", "--pairs", Path("binary.csv")}, kExitBadFile, "a binary file, not a CSV pairs file"},
        {{"compare", "--pairs", Path("empty.csv")}, kExitBadFile, "nothing to compare"},
        {{"compare", "--pairs", Path("header.csv")}, kExitBadFile, "nothing to compare"},
        {{"compare", "--pairs", Path("evil.csv")}, kExitBadFile, "evil\\u001b]0;pwned\\u0007\\u001b[2J.jpg"},
        {{"compare", evil, Path("text.jpg")}, kExitBadFile, "evil\\u001b]0;pwned\\u0007\\u001b[2J.jpg: no such file"},
        {{"analyze", Path("mine.jpg"), "--annotate", Path("./mine.jpg")}, kExitUsage, "names the input picture itself"},
    };
    for (const Case &c : cases) {
        const CliResult result = RunCli(c.args);
        const std::string all = result.out + result.err;
        SCOPED_TRACE(c.args[1] + " " + c.words + "\n" + all);
        EXPECT_EQ(result.code, c.code);
        EXPECT_NE(all.find(c.words), std::string::npos);
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << "no terminal escape passes through";
        EXPECT_LE(Lines(result.err).size(), 1u) << "refused once";
    }
    EXPECT_EQ(std::filesystem::file_size(Path("mine.jpg")), std::filesystem::file_size(DemoPicture(1)))
        << "not overwritten";
}

// ---- with the face engine -----------------------------------------------------------------------------------

class CliEngineTest : public CliRunTest {
protected:
    void SetUp() override
    {
        if (const std::string missing = test_support::MissingModels(); !missing.empty())
            GTEST_SKIP() << missing;
    }

    // The faces of a picture as analyze --json reports them.
    QJsonArray Faces(const std::string &picture)
    {
        const CliResult result = RunCli({"analyze", picture, "--json"});
        EXPECT_EQ(result.code, 0) << result.err;
        return ParseJson(result.out)["faces"].toArray();
    }

    // A crop around face `index` of a demo picture, widened by half the face size on each side and scaled.
    std::string FaceCrop(const std::string &picture, const QJsonArray &faces, int index, double scale,
                         const std::string &name)
    {
        const QJsonArray box = faces[index].toObject()["box"].toArray();
        const QRect face(QPoint(box[0].toInt(), box[1].toInt()), QPoint(box[2].toInt(), box[3].toInt()));
        const QRect crop = face.adjusted(-face.width() / 2, -face.height() / 2, face.width() / 2, face.height() / 2);
        const QImage image = QImage(QString::fromStdString(picture)).copy(crop);
        image.scaled(image.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .save(QString::fromStdString(Path(name)));
        return Path(name);
    }
};

TEST_F(CliEngineTest, CompareReportsSimilarityAndVerdict)
{
    const std::string picture = DemoPicture(1);
    const QJsonArray faces = Faces(picture);
    ASSERT_GE(faces.size(), 2);
    const std::string first = FaceCrop(picture, faces, 0, 1.0, "first.jpg");
    const std::string firstSmaller = FaceCrop(picture, faces, 0, 0.7, "first-smaller.bmp");
    const std::string second = FaceCrop(picture, faces, 1, 1.0, "second.png");

    const CliResult same = RunCli({"compare", first, firstSmaller, "--json"});
    ASSERT_EQ(same.code, 0) << same.err;
    const QJsonObject sameLine = ParseJson(same.out);
    EXPECT_EQ(sameLine.keys(), (QStringList{"a", "b", "same_person", "similarity"}));
    EXPECT_EQ(sameLine["a"].toString().toStdString(), first);
    EXPECT_EQ(sameLine["b"].toString().toStdString(), firstSmaller);
    EXPECT_TRUE(sameLine["same_person"].toBool());
    EXPECT_GE(sameLine["similarity"].toDouble(), 50.0);
    const size_t number = same.out.find("\"similarity\":") + 13;
    EXPECT_EQ(same.out.find_first_of(",}", number) - same.out.find('.', number), 3u) << "two decimals: " << same.out;
    EXPECT_LE(sameLine["similarity"].toDouble(), 100.0);

    const CliResult different = RunCli({"compare", first, second});
    ASSERT_EQ(different.code, 0) << different.err;
    ASSERT_EQ(Lines(different.out).size(), 1u);
    EXPECT_NE(different.out.find("different people"), std::string::npos) << different.out;
}

TEST_F(CliEngineTest, CompareSaysWhichPictureFailedAndWhy)
{
    const std::string faceless = Faceless("wall.jpg");
    Write("broken.jpg", "\xFF\xD8\xFF\xE0 not really a JPEG");
    Write("broken.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    Write("picture.gif", "GIF89a");
    Write("text.jpg", "a text, not a picture");
    struct Case {
        std::string a;
        std::string b;
        int code;
        std::string message;
    };
    // The failing picture comes first, so that the good one need not be analysed (the pairs test covers a
    // failing second picture).
    const Case cases[] = {
        {faceless, DemoPicture(2), quorvex::cli::kExitNoFace, "no face found in " + faceless},
        {Path("absent.jpg"), DemoPicture(2), quorvex::cli::kExitBadFile, Path("absent.jpg") + ": no such file"},
        {Path("broken.jpg"), DemoPicture(2), quorvex::cli::kExitBadFile,
         Path("broken.jpg") + ": a JPEG picture that could not be decoded"},
        {Path("broken.png"), DemoPicture(2), quorvex::cli::kExitBadFile,
         Path("broken.png") + ": a PNG picture that could not be decoded"},
        {Path("picture.gif"), DemoPicture(2), quorvex::cli::kExitBadFile,
         Path("picture.gif") + ": a GIF picture that could not be decoded"},
        {Path("text.jpg"), DemoPicture(2), quorvex::cli::kExitBadFile, Path("text.jpg") + ": not a picture"},
    };
    for (const Case &c : cases) {
        const CliResult text = RunCli({"compare", c.a, c.b});
        EXPECT_EQ(text.code, c.code) << c.message;
        EXPECT_NE(text.out.find("error: "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(c.message), std::string::npos) << text.out;

        const CliResult json = RunCli({"compare", c.a, c.b, "--json"});
        EXPECT_EQ(json.code, c.code);
        const QJsonObject line = ParseJson(json.out);
        EXPECT_EQ(line.keys(), (QStringList{"a", "b", "error"}));
        EXPECT_NE(line["error"].toString().toStdString().find(c.message), std::string::npos);
    }
}

TEST_F(CliEngineTest, PairsFileGivesOneLinePerRowInOrderAndGoesPastBadRows)
{
    std::filesystem::create_directory(Path("img"));
    const std::string sample = DemoPicture(3);
    std::filesystem::copy_file(sample, Path("img/three.jpg"));
    Faceless("img/wall.png");
    Write("pairs.csv", "a,b,same\n"
                       "img/three.jpg,img/three.jpg,1\n"
                       "img/three.jpg\n"
                       "img/three.jpg,img/missing.bmp,0\n"
                       "img/wall.png,img/three.jpg,0\n"
                       "img/three.jpg," +
                           sample + ",1\n");
    const CliResult result = RunCli({"compare", "--pairs", Path("pairs.csv"), "--json", "--verbose"});
    EXPECT_EQ(result.code, quorvex::cli::kExitBadFile);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;

    const QJsonObject first = ParseJson(lines[0]);
    EXPECT_EQ(first["a"].toString(), "img/three.jpg");
    EXPECT_TRUE(first["same_person"].toBool());
    EXPECT_GT(first["similarity"].toDouble(), 90.0);
    EXPECT_NE(ParseJson(lines[1])["error"].toString().toStdString().find("line 3"), std::string::npos);
    EXPECT_EQ(ParseJson(lines[1])["a"].toString(), "img/three.jpg") << "a row with one name keeps it";
    EXPECT_NE(ParseJson(lines[2])["error"].toString().toStdString().find("missing.bmp: no such file"),
              std::string::npos);
    EXPECT_NE(ParseJson(lines[3])["error"].toString().toStdString().find("no face found"), std::string::npos);
    const QJsonObject last = ParseJson(lines[4]);
    EXPECT_EQ(last["b"].toString().toStdString(), sample) << "absolute paths stay as they are";
    EXPECT_TRUE(last["same_person"].toBool());

    // The engines start once, and each picture is analysed once however many rows name it.
    const std::vector<std::string> timing = Lines(result.err);
    EXPECT_EQ(std::count_if(timing.begin(), timing.end(),
                            [](const std::string &l) { return l.find("face engines started") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(timing.begin(), timing.end(),
                            [](const std::string &l) { return l.find("three.jpg: ") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(timing.begin(), timing.end(),
                            [](const std::string &l) { return l.rfind("检测人脸耗时：", 0) == 0; }),
              3)
        << "three pictures analysed";
}

TEST_F(CliEngineTest, AnalyzeListsEveryFaceWithItsFeature)
{
    const std::string jpeg = DemoPicture(1);
    const std::string png = Path("sample1.png");
    ASSERT_TRUE(QImage(QString::fromStdString(jpeg)).save(QString::fromStdString(png)));

    const CliResult result = RunCli({"analyze", jpeg, png, Path("absent.bmp"), "--json", "--verbose"});
    EXPECT_EQ(result.code, quorvex::cli::kExitBadFile);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    for (const char *stage : {"检测人脸耗时：", "提取特征耗时："})
        EXPECT_NE(result.err.find(std::string("\n") + stage), std::string::npos) << stage << " in " << result.err;

    const QJsonObject fromJpeg = ParseJson(lines[0]);
    EXPECT_EQ(fromJpeg.keys(), (QStringList{"faces", "file", "height", "width"}));
    EXPECT_EQ(fromJpeg["width"].toInt(), 1920);
    EXPECT_EQ(fromJpeg["height"].toInt(), 1280);
    const QJsonArray faces = fromJpeg["faces"].toArray();
    ASSERT_GE(faces.size(), 2);
    for (const QJsonValue &value : faces) {
        const QJsonObject face = value.toObject();
        EXPECT_EQ(face.keys(), (QStringList{"age", "box", "feature", "gender", "orient"}));
        const QJsonArray box = face["box"].toArray();
        ASSERT_EQ(box.size(), 4);
        EXPECT_LT(box[0].toInt(), box[2].toInt());
        EXPECT_LT(box[1].toInt(), box[3].toInt());
        EXPECT_GT(face["age"].toInt(), 0);
        EXPECT_TRUE(face["gender"].toInt() == 0 || face["gender"].toInt() == 1);
        const QString feature = face["feature"].toString();
        EXPECT_FALSE(feature.contains('\r') || feature.contains('\n'));
        EXPECT_GT(QByteArray::fromBase64(feature.toLatin1(), QByteArray::AbortOnBase64DecodingErrors).size(), 100);
    }
    // The PNG holds the same pixels, so the same faces.
    EXPECT_EQ(ParseJson(lines[1])["faces"].toArray(), faces);
    EXPECT_EQ(ParseJson(lines[2]).keys(), (QStringList{"error", "file"}));
    EXPECT_EQ(ParseJson(lines[2])["error"].toString(), "no such file") << "the file is named once, in \"file\"";

    // The same PNG under a JPEG name is read by its content.
    std::filesystem::copy_file(png, Path("png-bytes.jpg"));
    const CliResult disguised = RunCli({"analyze", Path("png-bytes.jpg"), "--json"});
    EXPECT_EQ(disguised.code, 0) << disguised.out;
    EXPECT_EQ(ParseJson(disguised.out)["faces"].toArray(), faces);
}

TEST_F(CliEngineTest, AnalyzeWithoutFacesAndAsText)
{
    const std::string wall = Faceless("wall.bmp");
    const CliResult json = RunCli({"analyze", wall, "--json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_TRUE(ParseJson(json.out)["faces"].toArray().isEmpty());

    const CliResult absent = RunCli({"analyze", Path("nosuch.jpg")});
    EXPECT_EQ(absent.out, Path("nosuch.jpg") + "  error: no such file\n");

    const CliResult text = RunCli({"analyze", DemoPicture(1)});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("1920 x 1280"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  face 1  box "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("    feature "), std::string::npos) << text.out;
}

TEST_F(CliEngineTest, AnnotateDrawsTheBoxesAsTheWindowDoes)
{
    const std::string out = Path("annotated.png");
    const CliResult result = RunCli({"analyze", DemoPicture(1), "--json", "--annotate", out});
    ASSERT_EQ(result.code, 0) << result.err;
    const QImage annotated(QString::fromStdString(out));
    ASSERT_EQ(annotated.size(), QSize(1920, 1280));
    for (const QJsonValue &value : ParseJson(result.out)["faces"].toArray()) {
        const QJsonArray box = value.toObject()["box"].toArray();
        const int midY = (box[1].toInt() + box[3].toInt()) / 2;
        EXPECT_EQ(annotated.pixel(box[0].toInt(), midY), qRgb(0, 0, 255));
        EXPECT_EQ(annotated.pixel(box[0].toInt() + 2, box[1].toInt() - 4), qRgb(0, 0, 255)) << "label box";
    }
}

TEST_F(CliEngineTest, AnnotateThatCannotWriteSaysWhy)
{
    const std::string wall = Faceless("wall.bmp");
    std::filesystem::create_directory(Path("folder.png"));
    const std::pair<std::string, std::string> cases[] = {
        {Path("no/such/folder/out.png"), "no such folder"},
        {Path("folder.png"), "is a folder"},
        {Path("out.xyz"), "unknown picture type \".xyz\""},
        {Path("out"), "no extension"},
    };
    for (const auto &[out, reason] : cases) {
        const CliResult result = RunCli({"analyze", wall, "--annotate", out});
        EXPECT_EQ(result.code, quorvex::cli::kExitBadFile) << out;
        EXPECT_EQ(result.err.rfind("quorvex-cli: " + out + ": cannot write the annotated picture: " + reason, 0), 0u)
            << result.err;
    }
    if (::geteuid() == 0)
        return;  // root writes into read-only folders
    std::filesystem::create_directory(Path("locked"));
    std::filesystem::permissions(Path("locked"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const CliResult locked = RunCli({"analyze", wall, "--annotate", Path("locked/out.png")});
    EXPECT_EQ(locked.code, quorvex::cli::kExitBadFile);
    EXPECT_NE(locked.err.find("ermission denied"), std::string::npos) << locked.err;
}

// A picture the engine refuses (a side over its limit) is the engine's failure, not "no face".
TEST_F(CliEngineTest, EngineFailureOnAPictureExitsWith3WithItsReason)
{
    QImage wide(33000, 8, QImage::Format_RGB888);
    wide.fill(Qt::gray);
    ASSERT_TRUE(wide.save(QString::fromStdString(Path("wide.bmp"))));
    const CliResult analyze = RunCli({"analyze", Path("wide.bmp"), "--json"});
    EXPECT_EQ(analyze.code, quorvex::cli::kExitEngineFailed) << analyze.out;
    EXPECT_NE(analyze.out.find("face detection failed on the picture (33000 x 8 pixels)"), std::string::npos)
        << analyze.out;
    EXPECT_EQ(analyze.out.find("\"faces\""), std::string::npos);

    const CliResult compare = RunCli({"compare", Path("wide.bmp"), DemoPicture(2)});
    EXPECT_EQ(compare.code, quorvex::cli::kExitEngineFailed) << compare.out;
    EXPECT_NE(compare.out.find("the face engine failed on " + Path("wide.bmp")), std::string::npos) << compare.out;
}

}  // namespace
