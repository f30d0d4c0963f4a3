// track VIDEO... [--fps F]: the faces of each video followed from frame to frame, one line per track.
#include "Commands.h"
#include "Json.h"
#include "Report.h"

#include "find/Interrupt.h"
#include "find/Progress.h"

#include "FramesAhead.h"
#include "VideoFaces.h"
#include "VideoReader.h"

#include <algorithm>
#include <iostream>

namespace quorvex::cli {

namespace {

using video::FaceTrack;

// What a run stopped by Ctrl-C returns, as shells report a program ended by SIGINT.
constexpr int kExitInterrupted = 130;

// What Track gathers about one video; the size and length stay 0 when the video cannot be opened.
struct VideoReport {
    std::string file;
    int width = 0;
    int height = 0;
    double duration = 0;
    std::vector<FaceTrack> tracks;  // those found before a failure too
    ExitCode code = kExitOk;
    std::string error;
};

std::string TrackJson(const std::string &aFile, const FaceTrack &aTrack)
{
    // The box, age, gender and feature come from the track's best sighting; one without a feature
    // gives null.
    const TFaceBaseInfo &lBest = aTrack.best.info;
    JsonObject lObject;
    lObject.String("file", aFile)
        .Integer("track", aTrack.number)
        .Number("start", static_cast<float>(aTrack.start), 2)
        .Number("end", static_cast<float>(aTrack.end), 2)
        .Integer("frames", static_cast<int64_t>(aTrack.frames))
        .Raw("box", BoxJson(lBest.FaceRect))
        .Integer("age", lBest.Age)
        .Integer("gender", lBest.Gender);
    if (aTrack.best.feature)
        lObject.String("feature", FeatureText(*aTrack.best.feature));
    else
        lObject.Null("feature");
    return lObject.Text();
}

std::string TrackText(const FaceTrack &aTrack)
{
    const TFaceBaseInfo &lBest = aTrack.best.info;
    return "  track " + std::to_string(aTrack.number) + "  " + SecondsText(aTrack.start) + " - " +
           SecondsText(aTrack.end) + " s  " + std::to_string(aTrack.frames) + " frames  box " +
           BoxText(lBest.FaceRect) + "  age " + std::to_string(lBest.Age) + "  " + GenderWord(lBest.Gender) +
           "\n    feature " + (aTrack.best.feature ? FeatureText(*aTrack.best.feature) : "(none)");
}

// JSON: a line per track, then the error's line; text: the video's size and length, then two lines per track,
// then the error.
std::string VideoLines(const VideoReport &aReport, bool aJson)
{
    std::vector<std::string> lLines;
    // The heading needs something to report: a video that failed before its size was known gets
    // only its error line, while one without faces still reads "0 tracks".
    if (!aJson && (aReport.code == kExitOk || !aReport.tracks.empty() || aReport.width > 0)) {
        const size_t lCount = aReport.tracks.size();
        lLines.push_back(TextSafe(aReport.file) + "  " + std::to_string(aReport.width) + " x " +
                         std::to_string(aReport.height) + "  " + SecondsText(aReport.duration) + " s  " +
                         std::to_string(lCount) + (lCount == 1 ? " track" : " tracks"));
    }
    for (const FaceTrack &lTrack : aReport.tracks)
        lLines.push_back(aJson ? TrackJson(aReport.file, lTrack) : TrackText(lTrack));
    // kExitNoFace comes without an error text, so it adds no line; in JSON such a video yields an
    // empty string.
    if (aReport.code != kExitOk && !aReport.error.empty())
        lLines.push_back(aJson ? JsonObject().String("file", aReport.file).String("error", aReport.error).Text()
                               : TextSafe(aReport.file + "  error: " + aReport.error));
    std::string lText;
    for (const std::string &lLine : lLines)
        lText += (lText.empty() ? "" : "\n") + lLine;
    return lText;
}

// The frames the run will look at, for the progress line; videos that cannot be opened count for nothing here
// and are reported when their turn comes.
size_t ExpectedFrames(const std::vector<std::string> &aFiles, double aRate)
{
    size_t lTotal = 0;
    for (const std::string &lFile : aFiles) {
        try {
            lTotal += video::VideoReader(lFile, aRate).ExpectedFrames();
        } catch (const video::VideoError &) {
        }
    }
    return lTotal;
}

// Holds what the videos of one run share: the engines, the sample rate and the progress counts,
// which go on from one video to the next.
class TrackRun {
public:
    // The members initialise in the order they are declared, so FRate must stand before FTotal,
    // whose initialiser reads it. The progress line is on only when the messages go to std::cerr
    // itself and that is a terminal.
    TrackRun(const Options &aOptions, std::ostream &aErr, const Verbose &aVerbose)
        : FRate(aOptions.fps.value_or(video::kDefaultSampleRate)), FEngines(aOptions, aVerbose, aErr),
          FVerbose(aVerbose), FProgress(aErr, &aErr == &std::cerr && find::StandardErrorIsTerminal(), "frames"),
          FTotal(ExpectedFrames(aOptions.files, FRate))
    {
        FEngines.AddTracking();
    }

    // Failures while reading or following one video become its report's code and error, so the
    // caller can go on to the next video.
    VideoReport Track(const std::string &aFile)
    {
        const Clock::time_point lStart = Clock::now();
        VideoReport lReport;
        lReport.file = aFile;
        try {
            video::VideoReader lReader(aFile, FRate);
            lReport.width = lReader.Width();
            lReport.height = lReader.Height();
            lReport.duration = lReader.Duration();
            video::VideoFaceTracker lTracker(FEngines.Get());
            try {
                Follow(lReader, lTracker);
            } catch (...) {
                // The tracker goes out of scope before the outer handlers run, so the tracks found
                // so far must be saved here.
                lReport.tracks = lTracker.Tracks();
                throw;
            }
            lReport.tracks = lTracker.Tracks();
            // An interrupted video was not looked at to its end, so having no tracks does not
            // count as having no face.
            if (lReport.tracks.empty() && !find::InterruptGuard::Requested())
                lReport.code = kExitNoFace;
            FVerbose.Line(aFile + ": " + std::to_string(lReport.tracks.size()) + " tracks, " +
                          std::to_string(MillisecondsSince(lStart)) + " ms");
        } catch (const video::VideoError &lError) {
            lReport.code = kExitBadFile;
            lReport.error = lError.Reason();
        } catch (const EngineStartError &) {
            // Passed on to the caller, so an engine that cannot start ends the run instead of
            // being reported as one video's failure.
            throw;
        } catch (const std::exception &lError) {  // the engine's failure, or an exception of a library
            lReport.code = kExitEngineFailed;
            lReport.error = std::string("the face engine failed: ") + lError.what();
        }
        FProgress.Finish();  // the results start on a clean line
        return lReport;
    }

private:
    void Follow(video::VideoReader &aReader, video::VideoFaceTracker &aTracker)
    {
        video::FramesAhead lAhead(aReader);
        video::VideoFrame lFrame;
        // The interrupt is tested before each frame, so Ctrl-C ends the loop normally and the
        // tracks so far are kept.
        while (!find::InterruptGuard::Requested() && lAhead.Next(lFrame)) {
            FFaces += aTracker.AddFrame(lFrame);
            ++FDone;
            // The count may pass the expected total: with 100 expected, frame 101 is shown as 101
            // of 101.
            FProgress.Update(FDone, std::max(FTotal, FDone), FFaces);
        }
    }

    double FRate;
    Engines FEngines;
    const Verbose &FVerbose;
    find::Progress FProgress;
    size_t FTotal;
    size_t FDone = 0;
    size_t FFaces = 0;
};

}  // namespace

int RunTrack(const Options &aOptions, std::ostream &aOut, std::ostream &aErr, const Verbose &aVerbose)
{
    // Stands first so that it covers the whole run, the count of frames in TrackRun's constructor
    // included.
    const find::InterruptGuard lInterrupt;
    TrackRun lRun(aOptions, aErr, aVerbose);
    int lWorst = kExitOk;
    for (const std::string &lFile : aOptions.files) {
        const VideoReport lReport = lRun.Track(lFile);
        if (const std::string lLines = VideoLines(lReport, aOptions.json); !lLines.empty())
            aOut << lLines << std::endl;
        // The highest code wins, so a later video that succeeds does not hide an earlier failure.
        lWorst = std::max<int>(lWorst, lReport.code);
        // Tested after the output, so the tracks of the stopped video are printed before the run
        // returns 130.
        if (find::InterruptGuard::Requested()) {
            Complain(aErr, "stopped by Ctrl-C");
            return kExitInterrupted;
        }
    }
    return lWorst;
}

}  // namespace quorvex::cli
