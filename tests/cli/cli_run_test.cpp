// quorvex-cli run in process: exit codes, messages, the JSON lines, the pairs file and the annotated picture.
// The cases that analyse faces use the real engine and are skipped when its models are not installed.
#include "Cli.h"
#include "RunCli.h"
#include "support/DemoPictures.h"
#include "support/InstalledModels.h"
#include "engine_threads.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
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

// Gives each test a temporary folder of its own, which is deleted with the fixture. The current
// directory is not changed, so files are named through Path.
class CliRunTest : public ::testing::Test {
protected:
    std::string Path(const std::string &aName) const
    {
        return FDir.filePath(QString::fromStdString(aName)).toStdString();
    }
    void Write(const std::string &aName, const std::string &aBytes) const
    {
        // Binary mode keeps line ends and zero bytes as given. The stream is a temporary and
        // closes at the end of the statement, so the file is complete before the command line
        // opens it.
        std::ofstream(Path(aName), std::ios::binary) << aBytes;
    }
    // A picture with no face in it: a smooth grey gradient.
    std::string Faceless(const std::string &aName) const
    {
        // Red and green run from 100 to 139 across the width and blue from 100 to 129 down the
        // height, so there is no edge a detector could take for a feature. The picture type
        // follows from the extension in aName.
        QImage lImage(320, 240, QImage::Format_RGB888);
        for (int y = 0; y < lImage.height(); ++y)
            for (int x = 0; x < lImage.width(); ++x)
                lImage.setPixel(x, y, qRgb(100 + x / 8, 100 + x / 8, 100 + y / 8));
        lImage.save(QString::fromStdString(Path(aName)));
        return Path(aName);
    }

    QTemporaryDir FDir;
};

TEST_F(CliRunTest, UsageErrorsExitWith64AndSayWhatIsWrong)
{
    const CliResult lResult = RunCli({"compare", "only-one.jpg"});
    EXPECT_EQ(lResult.code, quorvex::cli::kExitUsage);
    // The refusal goes to standard error alone, so a program reading standard output gets nothing
    // it could take for a result.
    EXPECT_TRUE(lResult.out.empty());
    EXPECT_NE(lResult.err.find("compare needs two pictures"), std::string::npos) << lResult.err;
    EXPECT_NE(lResult.err.find("--help"), std::string::npos);
}

TEST_F(CliRunTest, HelpAndVersion)
{
    const CliResult lHelp = RunCli({"--help"});
    EXPECT_EQ(lHelp.code, 0);
    for (const char *lText : {"compare A B", "--pairs FILE", "analyze IMAGE...", "--annotate", "--models", "--verbose"})
        EXPECT_NE(lHelp.out.find(lText), std::string::npos) << lText;
    const CliResult lVersion = RunCli({"--version"});
    EXPECT_EQ(lVersion.code, 0);
    // The version macro is joined to the text around it by the compiler, so it has to be defined
    // as a string literal.
    EXPECT_EQ(lVersion.out, "quorvex-cli " QUORVEX_TEST_VERSION "\n");
}

TEST_F(CliRunTest, EngineThatCannotStartExitsWith3AndNamesTheModelsFolder)
{
    // The folder exists but is empty, so the start fails for want of models and not for a bad
    // path. This also lets the test run where no models are installed.
    const std::string lEmpty = Path("no-models");
    std::filesystem::create_directory(lEmpty);
    const CliResult lResult = RunCli({"compare", DemoPicture(1), DemoPicture(2), "--models", lEmpty});
    EXPECT_EQ(lResult.code, quorvex::cli::kExitEngineFailed);
    EXPECT_TRUE(lResult.out.empty());
    EXPECT_NE(lResult.err.find("could not start"), std::string::npos) << lResult.err;
    EXPECT_NE(lResult.err.find(lEmpty), std::string::npos) << lResult.err;
}

// A careless user and a hostile file: each failure is named with its reason and its exit status. None of these
// needs the face engine (it starts when the first picture is read), so they run without the models too.
TEST_F(CliRunTest, MisuseIsNamedWithItsReasonAndExitStatus)
{
    using namespace quorvex::cli;
    // Opening a named pipe for reading waits until somebody writes to it. Nobody does here, so a
    // command that opened the file before checking its type would hang the test instead of failing
    // it.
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
    // The count is widened first because 3 << 30 is 3221225472, more than a 32-bit int can hold.
    std::filesystem::resize_file(Path("big.jpg"), std::uintmax_t{3} << 30);
    Write("empty.csv", "");
    // The literal is split after the byte order mark, as the f of "first" is a hex digit and would
    // be drawn into the last escape. The file holds a header and a blank line, so no pair is left.
    Write("header.csv", "\xEF\xBB\xBF"
                        "first,second,same\r\n\r\n");
    // A JPEG under a .csv name, so the refusal has to come from the bytes and not from the
    // extension.
    std::filesystem::copy_file(DemoPicture(1), Path("binary.csv"));
    std::filesystem::copy_file(DemoPicture(1), Path("mine.jpg"));
    // No file of this name is made: the name is there to appear in error messages, once from the
    // pairs file and once from the command line. Its control bytes would set a terminal's title
    // and clear its screen.
    const std::string lEvil = Path("evil\x1b]0;pwned\x07\x1b[2J.jpg");
    Write("evil.csv", "\"" + lEvil + "\",\"two\nlines.jpg\"\n");

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string words;  // in the output or the message
    };
    // In huge.png the header bytes 00 01 11 70 and 00 00 C3 50 are 70000 and 50000, which makes
    // 3500000000 pixels against a limit of 268435456. The size is known from the header alone, so
    // the picture can be refused before memory is taken for it.
    const Case lCases[] = {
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
        {{"compare", lEvil, Path("text.jpg")}, kExitBadFile, "evil\\u001b]0;pwned\\u0007\\u001b[2J.jpg: no such file"},
        {{"analyze", Path("mine.jpg"), "--annotate", Path("./mine.jpg")}, kExitUsage, "names the input picture itself"},
    };
    for (const Case &c : lCases) {
        const CliResult lResult = RunCli(c.args);
        // Both outputs are searched together because the place differs: a picture's error is part
        // of the results, while an unusable pairs file or a usage error is a message.
        const std::string lAll = lResult.out + lResult.err;
        SCOPED_TRACE(c.args[1] + " " + c.words + "\n" + lAll);
        EXPECT_EQ(lResult.code, c.code);
        EXPECT_NE(lAll.find(c.words), std::string::npos);
        EXPECT_EQ(lAll.find('\x1b'), std::string::npos) << "no terminal escape passes through";
        // A file that cannot be used must not be reported a second time, for instance by a later
        // step that meets it again.
        EXPECT_LE(Lines(lResult.err).size(), 1u) << "refused once";
    }
    // The case above names the picture once plainly and once with "./" in the path, so the two
    // have to be recognised as one file though their texts differ. The unchanged size shows that
    // nothing was written over it.
    EXPECT_EQ(std::filesystem::file_size(Path("mine.jpg")), std::filesystem::file_size(DemoPicture(1)))
        << "not overwritten";
}

// ---- with the face engine -----------------------------------------------------------------------------------

class CliEngineTest : public CliRunTest {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests below can count on
        // the models. The text returned for missing models becomes the reason shown.
        if (const std::string lMissing = test_support::MissingModels(); !lMissing.empty())
            GTEST_SKIP() << lMissing;
    }

    // The faces of a picture as analyze --json reports them.
    QJsonArray Faces(const std::string &aPicture)
    {
        // The checks here do not stop the caller. After a failed run the list comes back empty, so
        // a test that picks faces by index has to check its size first.
        const CliResult lResult = RunCli({"analyze", aPicture, "--json"});
        EXPECT_EQ(lResult.code, 0) << lResult.err;
        return ParseJson(lResult.out)["faces"].toArray();
    }

    // A crop around face `index` of a demo picture, widened by half the face size on each side and scaled.
    std::string FaceCrop(const std::string &aPicture, const QJsonArray &aFaces, int aIndex, double aScale,
                         const std::string &aName)
    {
        const QJsonArray lBox = aFaces[aIndex].toObject()["box"].toArray();
        // A QRect built from two points includes both of them, so corners at 100 and 199 give a
        // width of 100. Widened by 50 on each side it runs from 50 to 249, twice the face in each
        // direction, which leaves the detector some surroundings.
        const QRect lFace(QPoint(lBox[0].toInt(), lBox[1].toInt()), QPoint(lBox[2].toInt(), lBox[3].toInt()));
        const QRect lCrop =
            lFace.adjusted(-lFace.width() / 2, -lFace.height() / 2, lFace.width() / 2, lFace.height() / 2);
        const QImage lImage = QImage(QString::fromStdString(aPicture)).copy(lCrop);
        lImage.scaled(lImage.size() * aScale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .save(QString::fromStdString(Path(aName)));
        return Path(aName);
    }
};

TEST_F(CliEngineTest, CompareReportsSimilarityAndVerdict)
{
    const std::string lPicture = DemoPicture(1);
    const QJsonArray lFaces = Faces(lPicture);
    ASSERT_GE(lFaces.size(), 2);
    const std::string lFirst = FaceCrop(lPicture, lFaces, 0, 1.0, "first.jpg");
    // The same face at 0.7 of its size and in another file type, so the match below cannot come
    // from identical bytes or pixels.
    const std::string lFirstSmaller = FaceCrop(lPicture, lFaces, 0, 0.7, "first-smaller.bmp");
    const std::string lSecond = FaceCrop(lPicture, lFaces, 1, 1.0, "second.png");

    const CliResult lSame = RunCli({"compare", lFirst, lFirstSmaller, "--json"});
    ASSERT_EQ(lSame.code, 0) << lSame.err;
    const QJsonObject lSameLine = ParseJson(lSame.out);
    // QJsonObject returns its keys sorted, so this checks which members there are and not their
    // order in the line.
    EXPECT_EQ(lSameLine.keys(), (QStringList{"a", "b", "same_person", "similarity"}));
    EXPECT_EQ(lSameLine["a"].toString().toStdString(), lFirst);
    EXPECT_EQ(lSameLine["b"].toString().toStdString(), lFirstSmaller);
    EXPECT_TRUE(lSameLine["same_person"].toBool());
    EXPECT_GE(lSameLine["similarity"].toDouble(), 50.0);
    // The 13 is the length of the quoted name with its colon. In "similarity":87.12, the point is
    // at offset 2 and the comma at 5, and the difference of 3 means two decimals. The raw text is
    // searched because a parsed number no longer shows trailing zeros.
    const size_t lNumber = lSame.out.find("\"similarity\":") + 13;
    EXPECT_EQ(lSame.out.find_first_of(",}", lNumber) - lSame.out.find('.', lNumber), 3u)
        << "two decimals: " << lSame.out;
    EXPECT_LE(lSameLine["similarity"].toDouble(), 100.0);

    const CliResult lDifferent = RunCli({"compare", lFirst, lSecond});
    ASSERT_EQ(lDifferent.code, 0) << lDifferent.err;
    ASSERT_EQ(Lines(lDifferent.out).size(), 1u);
    EXPECT_NE(lDifferent.out.find("different people"), std::string::npos) << lDifferent.out;
}

// --threads belongs to its run: it never reaches the environment, so a second run in the same process uses its
// own count (here none: the default). The engine runs its networks on the calling thread's OpenMP team, whose
// size after a run says what the run used.
TEST_F(CliEngineTest, ThreadsBelongToTheirRunAndLeaveTheEnvironmentAlone)
{
    const test_support::EnvironmentGuard lKept("QUORVEX_THREADS");
    // Cleared first, because the check after the run expects the variable to be absent and a value
    // from the shell that started the tests would still be there.
    unsetenv("QUORVEX_THREADS");
    const int lDefault = FaceEngine_DefaultThreads();
    // One more than the default, so a run that ignored the option would leave a different team
    // size and be noticed.
    const CliResult lOwn = RunCli({"analyze", DemoPicture(2), "--threads", std::to_string(lDefault + 1)});
    ASSERT_EQ(lOwn.code, 0) << lOwn.err;
    EXPECT_EQ(std::getenv("QUORVEX_THREADS"), nullptr);
    EXPECT_EQ(omp_get_max_threads(), lDefault + 1);
    const CliResult lDefaults = RunCli({"analyze", DemoPicture(2)});
    ASSERT_EQ(lDefaults.code, 0) << lDefaults.err;
    // RunCli works on this same thread, which still has the size set by the first run. The default
    // can be back here just because the second run set its own count.
    EXPECT_EQ(omp_get_max_threads(), lDefault);
}

TEST_F(CliEngineTest, CompareSaysWhichPictureFailedAndWhy)
{
    const std::string lFaceless = Faceless("wall.jpg");
    // These files begin like a JPEG, a PNG and a GIF and then break off, so their type is
    // recognised but nothing can be decoded. The text file has no such beginning and gets the
    // other message, "not a picture". The PNG's length is given as 16 because it contains zero
    // bytes.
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
    const Case lCases[] = {
        {lFaceless, DemoPicture(2), quorvex::cli::kExitNoFace, "no face found in " + lFaceless},
        {Path("absent.jpg"), DemoPicture(2), quorvex::cli::kExitBadFile, Path("absent.jpg") + ": no such file"},
        {Path("broken.jpg"), DemoPicture(2), quorvex::cli::kExitBadFile,
         Path("broken.jpg") + ": a JPEG picture that could not be decoded"},
        {Path("broken.png"), DemoPicture(2), quorvex::cli::kExitBadFile,
         Path("broken.png") + ": a PNG picture that could not be decoded"},
        {Path("picture.gif"), DemoPicture(2), quorvex::cli::kExitBadFile,
         Path("picture.gif") + ": a GIF picture that could not be decoded"},
        {Path("text.jpg"), DemoPicture(2), quorvex::cli::kExitBadFile, Path("text.jpg") + ": not a picture"},
    };
    for (const Case &c : lCases) {
        const CliResult lText = RunCli({"compare", c.a, c.b});
        EXPECT_EQ(lText.code, c.code) << c.message;
        // A failed comparison is still a result: its line goes to standard output, and the exit
        // status alone tells the kind of failure.
        EXPECT_NE(lText.out.find("error: "), std::string::npos) << lText.out;
        EXPECT_NE(lText.out.find(c.message), std::string::npos) << lText.out;

        const CliResult lJson = RunCli({"compare", c.a, c.b, "--json"});
        EXPECT_EQ(lJson.code, c.code);
        const QJsonObject lLine = ParseJson(lJson.out);
        // The error takes the place of similarity and same_person, so a reader can tell a failed
        // pair by its members.
        EXPECT_EQ(lLine.keys(), (QStringList{"a", "b", "error"}));
        EXPECT_NE(lLine["error"].toString().toStdString().find(c.message), std::string::npos);
    }
}

TEST_F(CliEngineTest, PairsFileGivesOneLinePerRowInOrderAndGoesPastBadRows)
{
    std::filesystem::create_directory(Path("img"));
    const std::string lSample = DemoPicture(3);
    std::filesystem::copy_file(lSample, Path("img/three.jpg"));
    Faceless("img/wall.png");
    Write("pairs.csv", "a,b,same\n"
                       "img/three.jpg,img/three.jpg,1\n"
                       "img/three.jpg\n"
                       "img/three.jpg,img/missing.bmp,0\n"
                       "img/wall.png,img/three.jpg,0\n"
                       "img/three.jpg," +
                           lSample + ",1\n");
    const CliResult lResult = RunCli({"compare", "--pairs", Path("pairs.csv"), "--json", "--verbose"});
    // One row fails for want of a face and others for a bad file, and the status of the run is
    // that of the bad file.
    EXPECT_EQ(lResult.code, quorvex::cli::kExitBadFile);
    const std::vector<std::string> lLines = Lines(lResult.out);
    ASSERT_EQ(lLines.size(), 5u) << lResult.out;

    const QJsonObject lFirst = ParseJson(lLines[0]);
    EXPECT_EQ(lFirst["a"].toString(), "img/three.jpg");
    EXPECT_TRUE(lFirst["same_person"].toBool());
    EXPECT_GT(lFirst["similarity"].toDouble(), 90.0);
    EXPECT_NE(ParseJson(lLines[1])["error"].toString().toStdString().find("line 3"), std::string::npos);
    EXPECT_EQ(ParseJson(lLines[1])["a"].toString(), "img/three.jpg") << "a row with one name keeps it";
    EXPECT_NE(ParseJson(lLines[2])["error"].toString().toStdString().find("missing.bmp: no such file"),
              std::string::npos);
    EXPECT_NE(ParseJson(lLines[3])["error"].toString().toStdString().find("no face found"), std::string::npos);
    const QJsonObject lLast = ParseJson(lLines[4]);
    // The names in the result are those of the row, not the paths they were resolved to, which is
    // why the first row still says img/three.jpg.
    EXPECT_EQ(lLast["b"].toString().toStdString(), lSample) << "absolute paths stay as they are";
    EXPECT_TRUE(lLast["same_person"].toBool());

    // The engines start once, and each picture is analysed once however many rows name it.
    const std::vector<std::string> lTiming = Lines(lResult.err);
    EXPECT_EQ(std::count_if(lTiming.begin(), lTiming.end(),
                            [](const std::string &l) { return l.find("face engines started") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(lTiming.begin(), lTiming.end(),
                            [](const std::string &l) { return l.find("three.jpg: ") != std::string::npos; }),
              1);
    // The three are img/three.jpg, img/wall.png and the absolute demo picture. The last has the
    // same bytes as the first but another path, so it counts anew, and the absent file never gets
    // as far as detection.
    EXPECT_EQ(std::count_if(lTiming.begin(), lTiming.end(),
                            [](const std::string &l) { return l.rfind("检测人脸耗时：", 0) == 0; }),
              3)
        << "three pictures analysed";
}

// Whether two lists of analysed faces (JSON) show the same faces as two decodes of one picture do: the same count,
// orientations and genders, each box side within 2 % of the face's size and each age within 2 years. The analysis
// reads a JPEG reduced in its decoder and other types reduced by their reader, so detection sees slightly other
// pixels: a one-pixel shift of the same picture moves the faces that much too (bench/eval/eval_reduced_decode).
void ExpectSameFaces(const QJsonArray &aFaces, const QJsonArray &aExpected)
{
    ASSERT_EQ(aFaces.size(), aExpected.size());
    for (qsizetype i = 0; i < aFaces.size(); ++i) {
        const QJsonObject lFace = aFaces[i].toObject(), lExpected = aExpected[i].toObject();
        const QJsonArray lBox = lFace["box"].toArray(), lExpectedBox = lExpected["box"].toArray();
        // The longer side of the expected box sets the tolerance: a face of 200 x 240 pixels may
        // be off by 240 / 50 = 4 pixels at each side. The division is in whole numbers, so a face
        // under 50 pixels has to match exactly.
        const int lSide = std::max(lExpectedBox[2].toInt() - lExpectedBox[0].toInt(),
                                   lExpectedBox[3].toInt() - lExpectedBox[1].toInt());
        for (qsizetype c = 0; c < 4; ++c)
            EXPECT_LE(std::abs(lBox[c].toInt() - lExpectedBox[c].toInt()), lSide / 50) << "face " << i;
        EXPECT_EQ(lFace["orient"], lExpected["orient"]) << "face " << i;
        EXPECT_EQ(lFace["gender"], lExpected["gender"]) << "face " << i;
        EXPECT_LE(std::abs(lFace["age"].toInt() - lExpected["age"].toInt()), 2) << "face " << i;
    }
}

TEST_F(CliEngineTest, AnalyzeListsEveryFaceWithItsFeature)
{
    const std::string lJpeg = DemoPicture(1);
    const std::string lPng = Path("sample1.png");
    ASSERT_TRUE(QImage(QString::fromStdString(lJpeg)).save(QString::fromStdString(lPng)));

    // The absent file comes last and makes the run end with the bad-file status, but the two good
    // pictures must still have their full lines.
    const CliResult lResult = RunCli({"analyze", lJpeg, lPng, Path("absent.bmp"), "--json", "--verbose"});
    EXPECT_EQ(lResult.code, quorvex::cli::kExitBadFile);
    const std::vector<std::string> lLines = Lines(lResult.out);
    ASSERT_EQ(lLines.size(), 3u) << lResult.out;
    // The line break in front asks for the stage at the start of a line, and for at least one line
    // before it.
    for (const char *lStage : {"检测人脸耗时：", "提取特征耗时："})
        EXPECT_NE(lResult.err.find(std::string("\n") + lStage), std::string::npos) << lStage << " in " << lResult.err;

    const QJsonObject lFromJpeg = ParseJson(lLines[0]);
    EXPECT_EQ(lFromJpeg.keys(), (QStringList{"faces", "file", "height", "width"}));
    EXPECT_EQ(lFromJpeg["width"].toInt(), 1920);
    EXPECT_EQ(lFromJpeg["height"].toInt(), 1280);
    const QJsonArray lFaces = lFromJpeg["faces"].toArray();
    ASSERT_GE(lFaces.size(), 2);
    for (const QJsonValue &lValue : lFaces) {
        const QJsonObject lFace = lValue.toObject();
        EXPECT_EQ(lFace.keys(), (QStringList{"age", "box", "feature", "gender", "orient"}));
        const QJsonArray lBox = lFace["box"].toArray();
        ASSERT_EQ(lBox.size(), 4);
        EXPECT_LT(lBox[0].toInt(), lBox[2].toInt());
        EXPECT_LT(lBox[1].toInt(), lBox[3].toInt());
        EXPECT_GT(lFace["age"].toInt(), 0);
        EXPECT_TRUE(lFace["gender"].toInt() == 0 || lFace["gender"].toInt() == 1);
        const QString lFeature = lFace["feature"].toString();
        EXPECT_FALSE(lFeature.contains('\r') || lFeature.contains('\n'));
        // With this option the decoder returns an empty array at the first invalid character, so
        // the size check also proves that the whole text is valid base64.
        EXPECT_GT(QByteArray::fromBase64(lFeature.toLatin1(), QByteArray::AbortOnBase64DecodingErrors).size(), 100);
    }
    // The PNG holds the same pixels, so the same faces.
    ExpectSameFaces(ParseJson(lLines[1])["faces"].toArray(), lFaces);
    EXPECT_EQ(ParseJson(lLines[2]).keys(), (QStringList{"error", "file"}));
    EXPECT_EQ(ParseJson(lLines[2])["error"].toString(), "no such file") << "the file is named once, in \"file\"";

    // The same PNG under a JPEG name is read by its content.
    std::filesystem::copy_file(lPng, Path("png-bytes.jpg"));
    const CliResult lDisguised = RunCli({"analyze", Path("png-bytes.jpg"), "--json"});
    EXPECT_EQ(lDisguised.code, 0) << lDisguised.out;
    // Here the lists must be equal without tolerance: the same bytes are decoded the same way,
    // unlike the JPEG and the PNG above.
    EXPECT_EQ(ParseJson(lDisguised.out)["faces"].toArray(), ParseJson(lLines[1])["faces"].toArray());
}

// analyze -v writes the stage lines the window writes for the same analysis, in the same order.
TEST_F(CliEngineTest, AnalyzeVerboseWritesEveryStageLineOfTheWindow)
{
    const CliResult lResult = RunCli({"analyze", DemoPicture(1), "-v"});
    ASSERT_EQ(lResult.code, 0) << lResult.err;
    std::vector<std::string> lStages;
    for (const std::string &lLine : Lines(lResult.err))
        if (const size_t lEnd = lLine.find("耗时："); lEnd != std::string::npos)
            lStages.push_back(lLine.substr(0, lEnd + std::string("耗时：").size()));
    EXPECT_EQ(lStages, (std::vector<std::string>{"载入数据耗时：", "检测人脸耗时：", "检测年龄耗时：", "检测性别耗时：",
                                                 "提取特征耗时："}))
        << lResult.err;
}

TEST_F(CliEngineTest, AnalyzeWithoutFacesAndAsText)
{
    const std::string lWall = Faceless("wall.bmp");
    const CliResult lJson = RunCli({"analyze", lWall, "--json"});
    // A picture without a face is a normal answer for analyze, with status 0 and an empty list,
    // whereas compare ends with kExitNoFace for it.
    EXPECT_EQ(lJson.code, 0);
    EXPECT_TRUE(ParseJson(lJson.out)["faces"].toArray().isEmpty());

    const CliResult lAbsent = RunCli({"analyze", Path("nosuch.jpg")});
    EXPECT_EQ(lAbsent.out, Path("nosuch.jpg") + "  error: no such file\n");

    const CliResult lText = RunCli({"analyze", DemoPicture(1)});
    EXPECT_EQ(lText.code, 0);
    EXPECT_NE(lText.out.find("1920 x 1280"), std::string::npos) << lText.out;
    EXPECT_NE(lText.out.find("  face 1  box "), std::string::npos) << lText.out;
    EXPECT_NE(lText.out.find("    feature "), std::string::npos) << lText.out;
}

TEST_F(CliEngineTest, AnnotateDrawsTheBoxesAsTheWindowDoes)
{
    const std::string lOut = Path("annotated.png");
    const CliResult lResult = RunCli({"analyze", DemoPicture(1), "--json", "--annotate", lOut});
    ASSERT_EQ(lResult.code, 0) << lResult.err;
    const QImage lAnnotated(QString::fromStdString(lOut));
    // Has to hold before pixels are read: the boxes are in the coordinates of the full picture, so
    // a reduced annotation would put them elsewhere.
    ASSERT_EQ(lAnnotated.size(), QSize(1920, 1280));
    for (const QJsonValue &lValue : ParseJson(lResult.out)["faces"].toArray()) {
        const QJsonArray lBox = lValue.toObject()["box"].toArray();
        // Halfway down the left edge, well away from the label at the top. PNG loses nothing, so
        // the blue can be compared exactly.
        const int lMidY = (lBox[1].toInt() + lBox[3].toInt()) / 2;
        EXPECT_EQ(lAnnotated.pixel(lBox[0].toInt(), lMidY), qRgb(0, 0, 255));
        // Two pixels to the right of the box's corner and four above it, which is inside the
        // filled label that sits on top of the box.
        EXPECT_EQ(lAnnotated.pixel(lBox[0].toInt() + 2, lBox[1].toInt() - 4), qRgb(0, 0, 255)) << "label box";
    }
}

TEST_F(CliEngineTest, AnnotateThatCannotWriteSaysWhy)
{
    const std::string lWall = Faceless("wall.bmp");
    std::filesystem::create_directory(Path("folder.png"));
    const std::pair<std::string, std::string> lCases[] = {
        {Path("no/such/folder/out.png"), "no such folder"},
        {Path("folder.png"), "is a folder"},
        {Path("out.xyz"), "unknown picture type \".xyz\""},
        {Path("out"), "no extension"},
    };
    for (const auto &[out, reason] : lCases) {
        const CliResult lResult = RunCli({"analyze", lWall, "--annotate", out});
        EXPECT_EQ(lResult.code, quorvex::cli::kExitBadFile) << out;
        // A backward search from position 0 matches at the start alone, so the message has to
        // begin with the program, the path and the reason in this order.
        EXPECT_EQ(lResult.err.rfind("quorvex-cli: " + out + ": cannot write the annotated picture: " + reason, 0), 0u)
            << lResult.err;
    }
    if (::geteuid() == 0)
        return;  // root writes into read-only folders
    std::filesystem::create_directory(Path("locked"));
    // The owner may list and enter the folder but not create a file in it. It stays empty, so it
    // does not hinder the removal of the temporary folder.
    std::filesystem::permissions(Path("locked"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const CliResult lLocked = RunCli({"analyze", lWall, "--annotate", Path("locked/out.png")});
    EXPECT_EQ(lLocked.code, quorvex::cli::kExitBadFile);
    // The first letter is left out so that both spellings, with a capital or without, are found.
    EXPECT_NE(lLocked.err.find("ermission denied"), std::string::npos) << lLocked.err;
}

// A picture the engine refuses (a side over its limit) is the engine's failure, not "no face".
TEST_F(CliEngineTest, EngineFailureOnAPictureExitsWith3WithItsReason)
{
    // At 33000 x 8 the picture has 264000 pixels, far below the limit of 268435456, so it passes
    // the check on reading and gets as far as the engine, where its width is refused.
    QImage lWide(33000, 8, QImage::Format_RGB888);
    lWide.fill(Qt::gray);
    ASSERT_TRUE(lWide.save(QString::fromStdString(Path("wide.bmp"))));
    const CliResult lAnalyze = RunCli({"analyze", Path("wide.bmp"), "--json"});
    EXPECT_EQ(lAnalyze.code, quorvex::cli::kExitEngineFailed) << lAnalyze.out;
    EXPECT_NE(lAnalyze.out.find("face detection failed on the picture (33000 x 8 pixels)"), std::string::npos)
        << lAnalyze.out;
    // An empty list of faces would look like a picture without people, so the failed analysis must
    // not have the member at all.
    EXPECT_EQ(lAnalyze.out.find("\"faces\""), std::string::npos);

    const CliResult lCompare = RunCli({"compare", Path("wide.bmp"), DemoPicture(2)});
    EXPECT_EQ(lCompare.code, quorvex::cli::kExitEngineFailed) << lCompare.out;
    EXPECT_NE(lCompare.out.find("the face engine failed on " + Path("wide.bmp")), std::string::npos) << lCompare.out;
}

}  // namespace
