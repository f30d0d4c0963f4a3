// FFmpeg's side of the video reader, built as the module that VideoReader.cpp loads (VideoDecoder.h).
#include "FfmpegHandles.h"
#include "VideoDecoder.h"
#include "VideoReader.h"

#include "PictureLimits.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <QTransform>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorvex::video {

namespace {

using Clock = std::chrono::steady_clock;

// Containers of video proper. Demuxers that follow playlists or name other files (HLS, DASH, concat, image
// sequences) stay out, so that what a file contains never decides which other files or addresses are opened.
constexpr const char *kContainers =
    "mov,matroska,avi,flv,mpegts,mpeg,mpegvideo,ogg,asf,mxf,nut,dv,ivf,h264,hevc,m4v,yuv4mpegpipe";
// A damaged stream may still hold good frames further on; this many packets or frames in a row that the decoder
// refuses means there is nothing left to save.
constexpr int kMaxRefusedPackets = 64;
// The reading buffer for data in memory.
constexpr int kMemoryBufferBytes = 64 * 1024;

// FFmpeg's own messages would fall between our output lines; a failure is reported with its reason instead.
void QuietLibraryLog()
{
    static std::once_flag sOnce;
    std::call_once(sOnce, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string ErrorText(int aCode)
{
    char lText[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(aCode, lText, sizeof lText);
    return lText;
}

std::string Seconds(double aSeconds)
{
    char lText[32];
    std::snprintf(lText, sizeof lText, "%.1f s", aSeconds);
    return lText;
}

struct MemorySource {
    std::span<const uint8_t> data;
    size_t position = 0;
};

int ReadMemory(void *aSource, uint8_t *aBuffer, int aSize)
{
    MemorySource &lSource = *static_cast<MemorySource *>(aSource);
    const size_t lCount = std::min(static_cast<size_t>(std::max(aSize, 0)), lSource.data.size() - lSource.position);
    if (lCount == 0)
        return AVERROR_EOF;
    std::memcpy(aBuffer, lSource.data.data() + lSource.position, lCount);
    lSource.position += lCount;
    return static_cast<int>(lCount);
}

int64_t SeekMemory(void *aSource, int64_t aOffset, int aWhence)
{
    MemorySource &lSource = *static_cast<MemorySource *>(aSource);
    const auto lSize = static_cast<int64_t>(lSource.data.size());
    const int lWhence = aWhence & ~AVSEEK_FORCE;
    if (lWhence == AVSEEK_SIZE)
        return lSize;
    const int64_t lBase = lWhence == SEEK_SET   ? 0
                          : lWhence == SEEK_CUR ? static_cast<int64_t>(lSource.position)
                          : lWhence == SEEK_END ? lSize
                                                : -1;
    if (lBase < 0 || aOffset < -lBase || aOffset > lSize - lBase)
        return AVERROR(EINVAL);
    lSource.position = static_cast<size_t>(lBase + aOffset);
    return lBase + aOffset;
}

// The clockwise turn, in quarter turns of 0 to 270 degrees, that the stream's display matrix asks for.
int RotationOf(const AVStream &aStream)
{
    size_t lSize = 0;
    const uint8_t *lMatrix = av_stream_get_side_data(&aStream, AV_PKT_DATA_DISPLAYMATRIX, &lSize);
    if (lMatrix == nullptr || lSize < 9 * sizeof(int32_t))
        return 0;
    int32_t lValues[9];
    std::memcpy(lValues, lMatrix, sizeof lValues);
    const double lCounterClockwise = av_display_rotation_get(lValues);
    if (!std::isfinite(lCounterClockwise))
        return 0;
    const long lQuarters = std::lround(-lCounterClockwise / 90.0);
    return static_cast<int>(((lQuarters % 4) + 4) % 4) * 90;
}

// Adds the time of a stretch of decoding to a total when it ends, exceptions included.
class DecodingTimer {
public:
    explicit DecodingTimer(Clock::duration &aTotal) : FTotal(aTotal) {}
    ~DecodingTimer() { FTotal += Clock::now() - FStart; }
    DecodingTimer(const DecodingTimer &) = delete;
    DecodingTimer &operator=(const DecodingTimer &) = delete;

private:
    Clock::duration &FTotal;
    Clock::time_point FStart = Clock::now();
};

// What a decoder works with; its steps throw VideoError.
struct DecodingState {
    std::string name;
    double sampleRate = kDefaultSampleRate;
    // Declared in the order they are set up: the format context closes before the reading context it uses.
    MemorySource memory;
    IoHandle io;
    FormatHandle format;
    CodecHandle codec;
    PacketHandle packet;
    FrameHandle frame;
    ScalerHandle scaler;
    const AVStream *stream = nullptr;
    int64_t startStamp = 0;  // the stream's first presentation time, in its time base
    int rotation = 0;
    double frameInterval = 1.0 / 25;
    double nextDue = 0;     // the time from which the next frame is handed out
    double lastShown = -1;  // the latest frame time decoded
    bool decodedAny = false;
    bool draining = false;
    int refusedPackets = 0;  // since the last good frame
    Clock::duration decoding{};

    [[noreturn]] void Fail(const std::string &aReason) const { throw VideoError(name, aReason); }

    void Open(const char *aUrl);
    void CheckPictureSize(const AVCodecParameters &aParameters) const;
    void FindStreams();
    void OpenDecoder();
    double TimeOf(int64_t aStamp) const { return static_cast<double>(aStamp - startStamp) * av_q2d(stream->time_base); }
    // Half a frame either way still counts as on time: stamps are rounded to the time base.
    double Tolerance() const
    {
        return 0.5 * (sampleRate > 0 ? std::min(frameInterval, 1.0 / sampleRate) : frameInterval);
    }
    bool Due(double aSeconds) const { return aSeconds >= nextDue - Tolerance(); }
    void TakeFrame(double aSeconds);
    void FeedDecoder();
    // Counts a packet or frame the decoder refused; too many in a row end the reading.
    void Refused(int aError);
    QImage Convert();
    void CheckComplete() const;
};

void DecodingState::Open(const char *aUrl)
{
    AVFormatContext *lContext = avformat_alloc_context();
    if (lContext == nullptr)
        throw std::bad_alloc();
    if (io) {
        lContext->pb = io.get();
        lContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    AVDictionary *lOptions = nullptr;
    av_dict_set(&lOptions, "format_whitelist", kContainers, 0);
    av_dict_set(&lOptions, "protocol_whitelist", "file", 0);
    const int lOpened = avformat_open_input(&lContext, aUrl, nullptr, &lOptions);  // frees lContext on failure
    av_dict_free(&lOptions);
    if (lOpened == AVERROR(ENOENT))
        Fail("no such file");
    if (lOpened == AVERROR_INVALIDDATA || lOpened == AVERROR(EINVAL))
        Fail("not a video file (or its data is damaged)");
    if (lOpened < 0)
        Fail("cannot be opened as a video: " + ErrorText(lOpened));
    format.reset(lContext);
    FindStreams();
    OpenDecoder();
}

void DecodingState::CheckPictureSize(const AVCodecParameters &aParameters) const
{
    const auto lWidth = static_cast<uint64_t>(std::max(aParameters.width, 0));
    const auto lHeight = static_cast<uint64_t>(std::max(aParameters.height, 0));
    if (!platform::FitsPictureLimit(lWidth, lHeight))
        Fail("a video " + platform::PictureLimitMessage(lWidth, lHeight));
}

void DecodingState::FindStreams()
{
    // The headers may name the size already; a video over the limit goes before any frame is decoded.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            CheckPictureSize(*format->streams[i]->codecpar);
    // Looking at the streams decodes a few frames; those too stay within the picture limit.
    std::vector<AVDictionary *> lOptions(format->nb_streams, nullptr);
    for (AVDictionary *&lStreamOptions : lOptions)
        av_dict_set_int(&lStreamOptions, "max_pixels", static_cast<int64_t>(platform::kMaxPicturePixels), 0);
    const int lFound = avformat_find_stream_info(format.get(), lOptions.data());
    for (AVDictionary *&lStreamOptions : lOptions)
        av_dict_free(&lStreamOptions);
    if (lFound < 0)
        Fail("its streams cannot be read: " + ErrorText(lFound));
}

void DecodingState::OpenDecoder()
{
    const AVCodec *lDecoder = nullptr;
    const int lIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &lDecoder, 0);
    if (lIndex == AVERROR_DECODER_NOT_FOUND)
        Fail("no decoder for its video");
    if (lIndex < 0 || (format->streams[lIndex]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        Fail("holds no video");
    stream = format->streams[lIndex];
    const AVCodecParameters &lParameters = *stream->codecpar;
    if (lParameters.width <= 0 || lParameters.height <= 0)
        Fail("its video names no picture size");
    CheckPictureSize(lParameters);
    codec.reset(avcodec_alloc_context3(lDecoder));
    packet.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    if (!codec || !packet || !frame)
        throw std::bad_alloc();
    if (const int lCopied = avcodec_parameters_to_context(codec.get(), &lParameters); lCopied < 0)
        Fail("its video parameters cannot be used: " + ErrorText(lCopied));
    codec->pkt_timebase = stream->time_base;
    codec->max_pixels = static_cast<int64_t>(platform::kMaxPicturePixels);  // a frame that grows is refused too
    codec->thread_count = 0;                                                // as many as the cores
    if (const int lOpened = avcodec_open2(codec.get(), lDecoder, nullptr); lOpened < 0)
        Fail("its video cannot be decoded: " + ErrorText(lOpened));
    if (stream->time_base.num <= 0 || stream->time_base.den <= 0)
        Fail("its video has no time base");
    startStamp = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    rotation = RotationOf(*stream);
    const AVRational lRate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    if (lRate.num > 0 && lRate.den > 0)
        frameInterval = 1.0 / av_q2d(lRate);
}

void DecodingState::TakeFrame(double aSeconds)
{
    // The next frame is due at the next point of the sampling grid, so that the frames handed out keep an even
    // pace whatever the video's own rate.
    if (sampleRate > 0)
        nextDue = (std::floor((aSeconds + Tolerance()) * sampleRate) + 1) / sampleRate;
}

void DecodingState::FeedDecoder()
{
    if (draining)  // nothing more will come: the decoder said EAGAIN after its last frame
        return;
    const int lRead = av_read_frame(format.get(), packet.get());
    if (lRead == AVERROR_EOF) {
        avcodec_send_packet(codec.get(), nullptr);
        draining = true;
        return;
    }
    if (lRead < 0)
        Fail("its data breaks off after " + Seconds(std::max(lastShown, 0.0)) + ": " + ErrorText(lRead));
    const std::unique_ptr<AVPacket, decltype(&av_packet_unref)> lRelease(packet.get(), av_packet_unref);
    if (packet->stream_index != stream->index)
        return;
    // A frame nobody will look at need not be decoded, unless later frames are predicted from it.
    const bool lWanted = packet->pts == AV_NOPTS_VALUE || Due(TimeOf(packet->pts));
    codec->skip_frame = lWanted ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
    if (const int lSent = avcodec_send_packet(codec.get(), packet.get()); lSent < 0)
        Refused(lSent);
}

void DecodingState::Refused(int aError)
{
    if (++refusedPackets > kMaxRefusedPackets)
        Fail("its video data is damaged after " + Seconds(std::max(lastShown, 0.0)) + ": " + ErrorText(aError));
}

QImage DecodingState::Convert()
{
    const int lWidth = frame->width;
    const int lHeight = frame->height;
    if (lWidth <= 0 || lHeight <= 0 ||
        !platform::FitsPictureLimit(static_cast<uint64_t>(lWidth), static_cast<uint64_t>(lHeight)))
        Fail("a frame of " + std::to_string(lWidth) + " x " + std::to_string(lHeight) + " pixels cannot be used");
    const auto lFormat = static_cast<AVPixelFormat>(frame->format);
    scaler.reset(sws_getCachedContext(scaler.release(), lWidth, lHeight, lFormat, lWidth, lHeight, AV_PIX_FMT_RGB24,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) {
        const char *lName = av_get_pix_fmt_name(lFormat);
        Fail(std::string("its pixel format ") + (lName ? lName : "(unknown)") + " cannot be converted");
    }
    // Rows aligned and padded for the converter's vector writes; the picture frees the block with av_free.
    const int lStride = FFALIGN(lWidth * 3, 64);
    auto *lPixels = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(lStride) * static_cast<size_t>(lHeight) + 64));
    if (lPixels == nullptr)
        throw std::bad_alloc();
    const QImage lImage(lPixels, lWidth, lHeight, lStride, QImage::Format_RGB888, av_free, lPixels);
    uint8_t *const lPlanes[4] = {lPixels, nullptr, nullptr, nullptr};
    const int lStrides[4] = {lStride, 0, 0, 0};
    sws_scale(scaler.get(), frame->data, frame->linesize, 0, lHeight, lPlanes, lStrides);
    return rotation == 0 ? lImage : lImage.transformed(QTransform().rotate(rotation));
}

void DecodingState::CheckComplete() const
{
    if (!decodedAny)
        Fail("holds no frame that can be decoded");
    // Stamps and the stated length may differ by a frame or so; a file cut short misses far more. The file's
    // length stands for the video's only when nothing else (a longer sound track) may make it up.
    const double lLength = stream->duration != AV_NOPTS_VALUE
                               ? static_cast<double>(stream->duration) * av_q2d(stream->time_base)
                           : format->nb_streams == 1 && format->duration != AV_NOPTS_VALUE
                               ? static_cast<double>(format->duration) / AV_TIME_BASE
                               : 0.0;
    if (lLength > 0 && lastShown + std::max(1.0, 2 * frameInterval) < lLength)
        Fail("its data breaks off after " + Seconds(lastShown) + " of its " + Seconds(lLength));
}

}  // namespace

// A video opened by the module, the handle the reader holds.
struct VideoStream {
    // A file by its name.
    VideoStream(const std::string &aPath, double aSampleRate)
    {
        QuietLibraryLog();
        F.name = aPath;
        F.sampleRate = aSampleRate;
        std::error_code lError;
        if (std::filesystem::is_directory(aPath, lError))
            F.Fail("is a folder, not a video");
        // "file:" keeps a name such as "http://..." or "concat:..." a file name.
        F.Open(("file:" + aPath).c_str());
    }

    // Data in memory.
    VideoStream(std::span<const uint8_t> aData, const std::string &aName, double aSampleRate)
    {
        QuietLibraryLog();
        F.name = aName;
        F.sampleRate = aSampleRate;
        F.memory.data = aData;
        auto *lBuffer = static_cast<uint8_t *>(av_malloc(kMemoryBufferBytes));
        if (lBuffer == nullptr)
            throw std::bad_alloc();
        F.io.reset(avio_alloc_context(lBuffer, kMemoryBufferBytes, 0, &F.memory, ReadMemory, nullptr, SeekMemory));
        if (!F.io) {
            av_free(lBuffer);
            throw std::bad_alloc();
        }
        F.Open("");
    }

    int Width() const { return F.rotation % 180 == 0 ? F.stream->codecpar->width : F.stream->codecpar->height; }

    int Height() const { return F.rotation % 180 == 0 ? F.stream->codecpar->height : F.stream->codecpar->width; }

    double Duration() const
    {
        if (F.stream->duration != AV_NOPTS_VALUE)
            return static_cast<double>(F.stream->duration) * av_q2d(F.stream->time_base);
        if (F.format->duration != AV_NOPTS_VALUE)
            return static_cast<double>(F.format->duration) / AV_TIME_BASE;
        return 0;
    }

    size_t ExpectedFrames() const
    {
        if (F.sampleRate <= 0 && F.stream->nb_frames > 0)
            return static_cast<size_t>(F.stream->nb_frames);
        // Every frame a rate's step from the start; a length of whole steps does not count one more.
        const double lSteps = Duration() * (F.sampleRate > 0 ? F.sampleRate : 1.0 / F.frameInterval);
        return static_cast<size_t>(std::max(0.0, std::ceil(lSteps - 1e-6)));
    }

    bool Next(QImage &aPicture, double &aSeconds)
    {
        const DecodingTimer lTimer(F.decoding);
        for (;;) {
            const int lReceived = avcodec_receive_frame(F.codec.get(), F.frame.get());
            if (lReceived == AVERROR_EOF || (lReceived == AVERROR(EAGAIN) && F.draining)) {
                F.CheckComplete();
                return false;
            }
            if (lReceived == AVERROR(EAGAIN)) {
                F.FeedDecoder();
                continue;
            }
            if (lReceived < 0) {  // a damaged frame: later ones may decode again
                F.Refused(lReceived);
                continue;
            }
            const std::unique_ptr<AVFrame, decltype(&av_frame_unref)> lRelease(F.frame.get(), av_frame_unref);
            const int64_t lStamp = F.frame->best_effort_timestamp;
            const double lSeconds = lStamp == AV_NOPTS_VALUE ? F.lastShown + F.frameInterval : F.TimeOf(lStamp);
            F.lastShown = std::max(F.lastShown, lSeconds);
            F.refusedPackets = 0;
            F.decodedAny = true;
            if (!F.Due(lSeconds))
                continue;
            F.TakeFrame(lSeconds);
            aPicture = F.Convert();
            aSeconds = lSeconds;
            return true;
        }
    }

    void Seek(double aSeconds)
    {
        const DecodingTimer lTimer(F.decoding);
        const auto lStamp = F.startStamp + static_cast<int64_t>(std::max(aSeconds, 0.0) / av_q2d(F.stream->time_base));
        if (const int lSought = av_seek_frame(F.format.get(), F.stream->index, lStamp, AVSEEK_FLAG_BACKWARD);
            lSought < 0)
            F.Fail("cannot seek to " + Seconds(aSeconds) + ": " + ErrorText(lSought));
        avcodec_flush_buffers(F.codec.get());
        F.draining = false;
        F.nextDue = std::max(aSeconds, 0.0);
    }

    Clock::duration DecodingTime() const { return F.decoding; }

private:
    DecodingState F;
};

namespace {

const VideoDecoderCalls kCalls{
    [](const std::string &aPath, double aSampleRate) { return new VideoStream(aPath, aSampleRate); },
    [](std::span<const uint8_t> aData, const std::string &aName, double aSampleRate) {
        return new VideoStream(aData, aName, aSampleRate);
    },
    [](VideoStream *aStream) { delete aStream; },
    [](const VideoStream *aStream) { return aStream->Width(); },
    [](const VideoStream *aStream) { return aStream->Height(); },
    [](const VideoStream *aStream) { return aStream->Duration(); },
    [](const VideoStream *aStream) { return aStream->ExpectedFrames(); },
    [](VideoStream *aStream, QImage &aPicture, double &aSeconds) { return aStream->Next(aPicture, aSeconds); },
    [](VideoStream *aStream, double aSeconds) { aStream->Seek(aSeconds); },
    [](const VideoStream *aStream) { return aStream->DecodingTime(); },
};

}  // namespace

}  // namespace quorvex::video

extern "C" [[gnu::visibility("default")]] const quorvex::video::VideoDecoderCalls *QuorvexVideoDecoderCalls()
{
    return &quorvex::video::kCalls;
}

// Found by its name: its type is the one the reader calls it with.
static_assert(std::is_same_v<decltype(QuorvexVideoDecoderCalls), quorvex::video::DecoderCallsEntry>);
