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

// The decoder module's entry points, or why they cannot be had.
struct DecoderModule {
    OpenVideoFile *openFile = nullptr;
    OpenVideoData *openData = nullptr;
    std::string problem;
};

// The module beside the program, loaded once per process and kept (FFmpeg's libraries keep state of their own).
// A program that links the module itself (the fuzz build) finds it already loaded under that name.
DecoderModule LoadModule()
{
    std::error_code lError;
    const std::filesystem::path lProgram = std::filesystem::read_symlink("/proc/self/exe", lError);
    const std::filesystem::path lModule = lProgram.parent_path() / QUORVEX_VIDEO_DECODER_MODULE;
    void *lHandle = lError ? nullptr : ::dlopen(lModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    DecoderModule lFound;
    if (lHandle == nullptr) {
        const char *lWhy = ::dlerror();
        lFound.problem = "video decoding is not available (" + (lWhy ? std::string(lWhy) : lModule.string()) + ")";
        return lFound;
    }
    lFound.openFile = reinterpret_cast<OpenVideoFile *>(::dlsym(lHandle, kOpenVideoFile));
    lFound.openData = reinterpret_cast<OpenVideoData *>(::dlsym(lHandle, kOpenVideoData));
    if (lFound.openFile == nullptr || lFound.openData == nullptr)
        lFound.problem = "video decoding is not available (" + lModule.string() + " is not the video decoder)";
    return lFound;
}

const DecoderModule &Module(const std::string &aName)
{
    static const DecoderModule sModule = LoadModule();
    if (!sModule.problem.empty())
        throw VideoError(aName, sModule.problem);
    return sModule;
}

}  // namespace

bool IsVideoName(const std::string &aPath)
{
    static constexpr std::array<std::string_view, 16> kExtensions = {".mp4", ".m4v",  ".mov", ".mkv", ".webm", ".avi",
                                                                     ".mpg", ".mpeg", ".ts",  ".mts", ".m2ts", ".wmv",
                                                                     ".asf", ".flv",  ".ogv", ".3gp"};
    return std::find(kExtensions.begin(), kExtensions.end(), ::platform::LowerExtension(aPath)) != kExtensions.end();
}

VideoReader::VideoReader(const std::string &aPath, double aSampleRate) : F(Module(aPath).openFile(aPath, aSampleRate))
{
}

VideoReader::VideoReader(std::span<const uint8_t> aData, const std::string &aName, double aSampleRate)
    : F(Module(aName).openData(aData, aName, aSampleRate))
{
}

VideoReader::~VideoReader() = default;

int VideoReader::Width() const
{
    return F->Width();
}

int VideoReader::Height() const
{
    return F->Height();
}

double VideoReader::Duration() const
{
    return F->Duration();
}

size_t VideoReader::ExpectedFrames() const
{
    return F->ExpectedFrames();
}

bool VideoReader::Next(VideoFrame &aFrame)
{
    QImage lPicture;
    if (!F->Next(lPicture, aFrame.seconds))
        return false;
    aFrame.picture.SetImage(lPicture);
    return true;
}

void VideoReader::Seek(double aSeconds)
{
    F->Seek(aSeconds);
}

std::chrono::steady_clock::duration VideoReader::DecodingTime() const
{
    return F->DecodingTime();
}

}  // namespace quorvex::video
