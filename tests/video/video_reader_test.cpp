// Decoding: the frames handed out and their times, seeking, rotation, and files that are not whole videos.
#include "ClipPaths.h"
#include "VideoReader.h"

#include "support/DemoPictures.h"
#include "support/TempPath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using quorvex::video::VideoError;
using quorvex::video::VideoFrame;
using quorvex::video::VideoReader;
using test_support::Clip;

// Reads from the reader's current position to the end, so after a Seek only the remaining times
// come back. The reader is used up afterwards. A VideoError passes through to the caller, which
// the bad file test relies on.
std::vector<double> FrameTimes(VideoReader &aReader)
{
    std::vector<double> lTimes;
    VideoFrame lFrame;
    while (aReader.Next(lFrame)) {
        EXPECT_EQ(lFrame.picture.Width(), aReader.Width());
        EXPECT_EQ(lFrame.picture.Height(), aReader.Height());
        lTimes.push_back(lFrame.seconds);
    }
    return lTimes;
}

// The mean difference of the colour values of two pictures of one size.
double MeanDifference(const QImage &a, const QImage &b)
{
    // One common format gives three bytes per pixel in both pictures. Only width * 3 bytes of a
    // row are read, because QImage may pad its rows. The second picture is read at the positions
    // of the first, so both must have the same size.
    const QImage lA = a.convertToFormat(QImage::Format_RGB888);
    const QImage lB = b.convertToFormat(QImage::Format_RGB888);
    double lSum = 0;
    for (int y = 0; y < lA.height(); ++y)
        for (int x = 0; x < lA.width() * 3; ++x)
            lSum += std::abs(lA.constScanLine(y)[x] - lB.constScanLine(y)[x]);
    return lSum / (static_cast<double>(lA.height()) * lA.width() * 3);
}

VideoFrame FrameAt(const std::string &aClip, double aSeconds)
{
    // Rate 0 hands out every frame, so the one returned is the nearest the clip has at or after
    // the time, not the next sample of a coarser rate.
    VideoReader lReader(aClip, 0);
    lReader.Seek(aSeconds);
    VideoFrame lFrame;
    EXPECT_TRUE(lReader.Next(lFrame));
    return lFrame;
}

class ClipTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ClipTest, HandsOutUprightFramesAtTheSampleRateWithTheirTimes)
{
    struct Sampling {
        double rate;
        size_t frames;
        double step;       // seconds between the frames handed out
        double tolerance;  // the clips' time base rounds the stamps
    };
    // Six seconds at 5 frames a second make 30 frames, 0.2 s apart. Rate 0 gives all 150 frames of
    // the clip, 6 / 150 = 0.04 s apart. The tolerance of 0.021 is just over half such a frame.
    const Sampling lSamplings[] = {{5, 30, 0.2, 0.021}, {0, 150, 0.04, 0.001}};
    for (const Sampling &lSampling : lSamplings) {
        SCOPED_TRACE("rate " + std::to_string(lSampling.rate));
        VideoReader lReader(Clip(GetParam()), lSampling.rate);
        EXPECT_EQ(lReader.Width(), test_support::kClipWidth);
        EXPECT_EQ(lReader.Height(), test_support::kClipHeight);
        EXPECT_NEAR(lReader.Duration(), test_support::kClipSeconds, 0.05);
        // The expected count is known before a frame is read, and must equal the number then
        // handed out.
        EXPECT_EQ(lReader.ExpectedFrames(), lSampling.frames);
        const std::vector<double> lTimes = FrameTimes(lReader);
        ASSERT_EQ(lTimes.size(), lSampling.frames);
        for (size_t i = 0; i < lTimes.size(); ++i)
            EXPECT_NEAR(lTimes[i], lSampling.step * static_cast<double>(i), lSampling.tolerance) << "frame " << i;
    }
}

TEST_P(ClipTest, SeeksToTheFirstFrameAtTheTime)
{
    VideoReader lReader(Clip(GetParam()), 5);
    VideoFrame lFrame;
    // One frame is read first, so that the seek starts from a reader already in use rather than a
    // fresh one.
    ASSERT_TRUE(lReader.Next(lFrame));
    lReader.Seek(3.3);
    const std::vector<double> lTimes = FrameTimes(lReader);
    ASSERT_FALSE(lTimes.empty());
    // Frames lie at multiples of 0.04 s, so the first one not before 3.3 is at 3.32, within the
    // tolerance.
    EXPECT_NEAR(lTimes.front(), 3.3, 0.021);
    // Steps of 0.2 s from 3.32 would end at 5.92, while steps counted from the start of the clip
    // would end at 5.8. The range from 5.79 to 6.01 admits both.
    EXPECT_NEAR(lTimes.back(), 5.9, 0.11);
}

TEST_P(ClipTest, ShowsWhatTheH264ClipShows)
{
    // Rotation, codec and container aside, every clip holds the same pictures.
    const VideoFrame lPlain = FrameAt(Clip("people.mp4"), 1.0);
    // For people.mp4 this compares the clip with itself. The others were encoded separately and
    // lossily, so a small difference is allowed.
    const VideoFrame lFrame = FrameAt(Clip(GetParam()), 1.0);
    ASSERT_EQ(lFrame.picture.Width(), lPlain.picture.Width());
    EXPECT_LT(MeanDifference(lFrame.picture.Image(), lPlain.picture.Image()), 6.0);
    // Upside down, or mirrored, the pictures would differ far more.
    EXPECT_GT(MeanDifference(lFrame.picture.Image().mirrored(true, true), lPlain.picture.Image()), 12.0);
}

INSTANTIATE_TEST_SUITE_P(Clips, ClipTest, ::testing::Values("people.mp4", "people.webm", "rotated.mp4"),
                         test_support::ClipTestName);

TEST(VideoReaderTest, RotationMetadataTurnsTheStoredPicturesUpright)
{
    // rotated.mp4 stores its pictures 480 x 640.
    VideoReader lReader(Clip("rotated.mp4"), 5);
    // The size reported is that after turning, with the stored width and height swapped.
    EXPECT_EQ(lReader.Width(), 640);
    EXPECT_EQ(lReader.Height(), 480);
}

// An empty `path` means that `bytes` is written to a temporary file. With both empty, as in the
// case Empty, that file has no bytes at all.
struct BadFile {
    std::string name;
    std::string bytes;  // written to a temporary file; empty with `path` set: that path as it is
    std::string path;
    // Only a part of VideoError::Reason(), so a case need not repeat the full wording.
    std::string reason;
};

class BadFileTest : public ::testing::TestWithParam<BadFile> {};

// The failure names the file and says why, at opening or while reading, and never hangs or crashes.
TEST_P(BadFileTest, FailsCleanlyNamingTheFileAndTheReason)
{
    const BadFile &lCase = GetParam();
    std::string lPath = lCase.path;
    if (lPath.empty()) {
        lPath = test_support::UniqueTempPath(lCase.name + ".mp4").string();
        // The unnamed stream is closed at the end of this statement, so the bytes are on disk
        // before the reader opens the file.
        std::ofstream(lPath, std::ios::binary) << lCase.bytes;
    }
    // Opening and reading share one try block, because a broken file may open well and fail only
    // at a later frame.
    try {
        VideoReader lReader(lPath, 5);
        FrameTimes(lReader);
        // This records the failure without leaving the test, so the temporary file is still
        // removed below.
        ADD_FAILURE() << "no failure";
    } catch (const VideoError &lError) {
        // what() puts the path and a colon before the reason, while Reason() is checked on its
        // own.
        EXPECT_EQ(std::string(lError.what()).rfind(lPath + ": ", 0), 0u) << lError.what();
        EXPECT_NE(lError.Reason().find(lCase.reason), std::string::npos) << lError.what();
    }
    // Only a file written by this test is removed; a path given by the case is a clip, a folder or
    // a demo picture that others need.
    if (lCase.path.empty())
        std::filesystem::remove(lPath);
}

// The header is valid, but the data stops early: a 64 x 48 picture in 4:2:0 takes 64 * 48 * 3 / 2
// = 4608 bytes, and only 64 follow.
std::string Y4mHeader(int aWidth, int aHeight)
{
    return "YUV4MPEG2 W" + std::to_string(aWidth) + " H" + std::to_string(aHeight) + " F25:1 C420jpeg\nFRAME\n" +
           std::string(64, '\x80');
}

// An IVF file of one VP8 frame of 64 bytes whose header claims the size.
std::string IvfFile(uint16_t aWidth, uint16_t aHeight)
{
    std::string lFile = "DKIF";
    // Writes the lowest byte first, as IVF requires: 30000 is 0x7530 and goes out as 0x30, 0x75.
    const auto lPut = [&lFile](uint64_t aValue, int aBytes) {
        for (int i = 0; i < aBytes; ++i)
            lFile += static_cast<char>(aValue >> (8 * i) & 0xFF);
    };
    lPut(0, 2);   // version
    // The fields up to the frame must add up to these 32 bytes: 4 + 2 + 2 + 4 + 2 + 2 + 4 * 4.
    lPut(32, 2);  // header size
    lFile += "VP80";
    lPut(aWidth, 2);
    lPut(aHeight, 2);
    lPut(25, 4);  // frames a second: 25 / 1
    lPut(1, 4);
    lPut(1, 4);  // one frame
    lPut(0, 4);
    // This size has to equal the number of bytes appended at the end; change both together.
    lPut(64, 4);  // the frame: its size, its time, its bytes
    lPut(0, 8);
    return lFile + std::string(64, '\x80');
}

// The first four cases name existing or absent paths, the rest bring their own bytes. AbsurdSize
// claims 600 million pixels in a file of about a hundred bytes, so the refusal must come from the
// size in the header.
INSTANTIATE_TEST_SUITE_P(Cases, BadFileTest,
                         ::testing::Values(BadFile{"Truncated", "", Clip("truncated.mp4"), "breaks off"},
                                           BadFile{"Missing", "", Clip("absent.mp4"), "no such file"},
                                           BadFile{"Folder", "", QUORVEX_TEST_CLIPS, "is a folder"},
                                           BadFile{"Picture", "", test_support::DemoPicture(1), "not a video file"},
                                           BadFile{"Text", "just some text, not a video\n", "", "not a video file"},
                                           BadFile{"Empty", "", "", "not a video file"},
                                           BadFile{"AbsurdSize", IvfFile(30000, 20000), "",
                                                   "30000 x 20000 pixels is larger than the limit"},
                                           BadFile{"NoFrameData", Y4mHeader(64, 48), "", "no frame"}),
                         [](const ::testing::TestParamInfo<BadFile> &aInfo) { return aInfo.param.name; });

TEST(VideoReaderTest, ReadsFromMemoryAsFromTheFile)
{
    std::ifstream lIn(Clip("people.webm"), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::vector<uint8_t> lData((std::istreambuf_iterator<char>(lIn)), std::istreambuf_iterator<char>());
    VideoReader lMemory(lData, "people in memory", 5);
    VideoReader lFile(Clip("people.webm"), 5);
    // The times are compared exactly, without a tolerance: the same bytes must decode alike from
    // either source.
    EXPECT_EQ(FrameTimes(lMemory), FrameTimes(lFile));
}

TEST(VideoReaderTest, DecodingTimeGrowsWithTheFramesRead)
{
    VideoReader lReader(Clip("people.mp4"), 5);
    // Taken after opening, so that only the work of Next can make the later value larger.
    const auto lBefore = lReader.DecodingTime();
    VideoFrame lFrame;
    ASSERT_TRUE(lReader.Next(lFrame));
    EXPECT_GT(lReader.DecodingTime(), lBefore);
}

}  // namespace
