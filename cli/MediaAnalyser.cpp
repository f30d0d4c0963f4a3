/*
 * Gives pictures and videos one way into the index. A file with a video's name is read frame by
 * frame, its frames go through the face tracker, and the finished tracks are indexed; any other
 * file goes to FPictures. Videos run on the engine of FPictures too. Frame progress goes to the
 * shared FrameCount as a video advances.
 */
#include "MediaAnalyser.h"

#include "FramesAhead.h"
#include "VideoFaces.h"
#include "VideoReader.h"

namespace quorvex::cli {

namespace {

collection::IndexedTrack Indexed(const video::FaceTrack &aTrack)
{
    return {aTrack.number, aTrack.start, aTrack.end, static_cast<float>(aTrack.best.info.Age), aTrack.features};
}

// Counts a video's frames as they are analysed; when it ends, however it ends, the expected frames it added to
// the total give way to those it had.
class VideoFrames {
public:
    VideoFrames(FrameCount &aCount, size_t aExpected) : FCount(aCount), FExpected(aExpected)
    {
        FCount.total += FExpected;
    }
    // With 100 frames expected and a stop after 40, total goes from 100 to 140 to 40, equal to
    // done. Adding first keeps total from falling below the frames already counted.
    ~VideoFrames()
    {
        FCount.total += FDone;
        FCount.total -= FExpected;
    }
    // A copy's destructor would take the expected frames off the total a second time.
    VideoFrames(const VideoFrames &) = delete;
    VideoFrames &operator=(const VideoFrames &) = delete;

    void Done()
    {
        ++FDone;
        ++FCount.done;
    }

private:
    FrameCount &FCount;
    size_t FExpected;
    size_t FDone = 0;
};

}  // namespace

MediaAnalyser::MediaAnalyser(int32_t aThreads, std::function<bool()> aStop, FrameCount &aFrames)
    : FPictures(aThreads), FStop(std::move(aStop)), FFrames(aFrames)
{
}

collection::PictureAnalysis MediaAnalyser::Analyse(const std::string &aPath)
{
    return video::IsVideoName(aPath) ? AnalyseVideo(aPath) : FPictures.Analyse(aPath);
}

collection::PictureAnalysis MediaAnalyser::AnalyseRead(const std::string &aPath,
                                                       std::unique_ptr<collection::ReadPicture> aPicture)
{
    return FPictures.AnalyseRead(aPath, std::move(aPicture));
}

// nullptr for a video: there is no picture to read in advance, and AnalyseVideo opens the file
// itself.
std::unique_ptr<collection::ReadPicture> MediaAnalyser::Read(const std::string &aPath)
{
    return video::IsVideoName(aPath) ? nullptr : collection::FaceAnalyser::Read(aPath);
}

collection::PictureAnalysis MediaAnalyser::AnalyseVideo(const std::string &aPath)
{
    collection::PictureAnalysis lAnalysis;
    try {
        video::VideoReader lReader(aPath, video::kDefaultSampleRate);
        VideoFrames lFrames(FFrames, lReader.ExpectedFrames());
        video::VideoFaceTracker lTracker(FPictures.Engine());
        // Declared after lReader, on which it is built, so that it is destroyed first.
        video::FramesAhead lAhead(lReader);
        video::VideoFrame lFrame;
        while (lAhead.Next(lFrame)) {
            // Asked before each frame is analysed. A stopped video returns no tracks, as they are
            // only added after the last frame, and lFrames corrects the total on the way out.
            if (FStop && FStop()) {
                lAnalysis.stopped = true;
                return lAnalysis;
            }
            lTracker.AddFrame(lFrame);
            lFrames.Done();
        }
        // Reached only when the frames have run out, so a video that fails midway reports its
        // error and no partial tracks.
        for (const video::FaceTrack &lTrack : lTracker.Tracks())
            lAnalysis.tracks.push_back(Indexed(lTrack));
    } catch (const video::VideoError &lError) {
        lAnalysis.error = lError.Reason();
    } catch (const std::exception &lError) {  // the engine's failure, or an exception of a library
        lAnalysis.engineError = lError.what();
    }
    return lAnalysis;
}

}  // namespace quorvex::cli
