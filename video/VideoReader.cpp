/*
 * Forwards each reading operation to a table of function pointers obtained from a decoder module
 * that is opened at run time, so the program starts even without the module. The first reader
 * constructed loads it; a failure surfaces there as a VideoError. Each reader then holds the
 * shared table and a stream of its own, which it passes to every call.
 */
#include "VideoReader.h"

#include "VideoDecoder.h"

#include "FileSystem.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

namespace quorvex::video {

namespace {

// The decoder module's calls, or why they cannot be had.
struct DecoderModule {
    const VideoDecoderCalls *calls = nullptr;
    std::string problem;
};

// The module beside the program, loaded once per process and kept (FFmpeg's libraries keep state of their own).
// A program that links the module itself (the fuzz build) finds it already loaded under that name.
DecoderModule LoadModule()
{
    std::error_code lError;
    const std::filesystem::path lProgram = std::filesystem::read_symlink("/proc/self/exe", lError);
    const std::filesystem::path lModule = lProgram.parent_path() / QUORVEX_VIDEO_DECODER_MODULE;
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load and not a
    // later call.
    void *lHandle = lError ? nullptr : ::dlopen(lModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    DecoderModule lFound;
    if (lHandle == nullptr) {
        // When the link could not be read, dlopen was skipped and dlerror may be null; the module
        // path then stands in.
        const char *lWhy = ::dlerror();
        lFound.problem = "video decoding is not available (" + (lWhy ? std::string(lWhy) : lModule.string()) + ")";
        return lFound;
    }
    if (auto *lEntry = reinterpret_cast<DecoderCallsEntry *>(::dlsym(lHandle, kDecoderCallsEntry)))
        lFound.calls = lEntry();
    // Covers both a missing entry symbol and an entry that returned null.
    if (lFound.calls == nullptr)
        lFound.problem = "video decoding is not available (" + lModule.string() + " is not the video decoder)";
    return lFound;
}

const VideoDecoderCalls &Calls(const std::string &aName)
{
    // Initialised once, even with several threads; a failed load is kept too and not tried again.
    static const DecoderModule sModule = LoadModule();
    if (sModule.calls == nullptr)
        throw VideoError(aName, sModule.problem);
    return *sModule.calls;
}

}  // namespace

bool IsVideoName(const std::string &aPath)
{
    // Keep the size equal to the list: spare elements would be empty and match an empty extension.
    static constexpr std::array<std::string_view, 16> kExtensions = {".mp4", ".m4v",  ".mov", ".mkv", ".webm", ".avi",
                                                                     ".mpg", ".mpeg", ".ts",  ".mts", ".m2ts", ".wmv",
                                                                     ".asf", ".flv",  ".ogv", ".3gp"};
    return std::find(kExtensions.begin(), kExtensions.end(), ::platform::LowerExtension(aPath)) != kExtensions.end();
}

// FCalls must stay declared before FStream, whose initialiser calls through it.
VideoReader::VideoReader(const std::string &aPath, double aSampleRate)
    : FCalls(Calls(aPath)), FStream(FCalls.openFile(aPath, aSampleRate))
{
}

VideoReader::VideoReader(std::span<const uint8_t> aData, const std::string &aName, double aSampleRate)
    : FCalls(Calls(aName)), FStream(FCalls.openData(aData, aName, aSampleRate))
{
}

VideoReader::~VideoReader()
{
    FCalls.close(FStream);
}

int VideoReader::Width() const
{
    return FCalls.width(FStream);
}

int VideoReader::Height() const
{
    return FCalls.height(FStream);
}

double VideoReader::Duration() const
{
    return FCalls.duration(FStream);
}

size_t VideoReader::ExpectedFrames() const
{
    return FCalls.expectedFrames(FStream);
}

bool VideoReader::Next(VideoFrame &aFrame)
{
    QImage lPicture;
    if (!FCalls.next(FStream, lPicture, aFrame.seconds))
        return false;
    // Reached only with a new frame, so at the end aFrame keeps its previous picture.
    aFrame.picture.SetImage(lPicture);
    return true;
}

void VideoReader::Seek(double aSeconds)
{
    FCalls.seek(FStream, aSeconds);
}

std::chrono::steady_clock::duration VideoReader::DecodingTime() const
{
    return FCalls.decodingTime(FStream);
}

}  // namespace quorvex::video
