#include "runtime/WeightCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace quorvex::engine {
namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

uint64_t Rotl(uint64_t aValue, int aBits)
{
    return (aValue << aBits) | (aValue >> (64 - aBits));
}

uint64_t Mix(uint64_t aLane, uint64_t aWord)
{
    return Rotl(aLane ^ (aWord * kPrime2), 31) * kPrime1;
}

uint64_t Avalanche(uint64_t aValue)
{
    aValue ^= aValue >> 33;
    aValue *= kPrime2;
    aValue ^= aValue >> 29;
    aValue *= kPrime1;
    return aValue ^ (aValue >> 32);
}

// The file: a header, the blocks' sizes, then the blocks, each starting on a cache line (oneDNN's kernels load
// weights with aligned vector loads). The checksum covers everything after the header.
constexpr std::array<char, 8> kMagic{'Q', 'V', 'X', 'W', 'E', 'I', 'G', 'H'};
constexpr uint32_t kFormat = 1;
constexpr size_t kAlignment = 64;
constexpr uint32_t kMostBlocks = 1 << 16;

struct Header {
    std::array<char, 8> magic;
    uint32_t format;
    uint32_t blocks;
    uint64_t keyHigh;
    uint64_t keyLow;
    uint64_t bytes;  // the whole file
    CacheKey checksum;
};
static_assert(sizeof(Header) <= kAlignment);

size_t Aligned(size_t aBytes)
{
    return (aBytes + kAlignment - 1) / kAlignment * kAlignment;
}

// Where the block sizes end and the first block starts.
size_t DataStart(size_t aBlocks)
{
    return Aligned(kAlignment + aBlocks * sizeof(uint64_t));
}

CacheKey ChecksumOf(const std::byte *aData, size_t aBytes)
{
    Digest lDigest;
    lDigest.Add(aData, aBytes);
    return lDigest.Key();
}

// A folder nobody but the user may change: theirs, not a link, written by nobody else.
bool SafeFolder(const std::filesystem::path &aFolder)
{
    struct stat lStat {};
    return ::lstat(aFolder.c_str(), &lStat) == 0 && S_ISDIR(lStat.st_mode) && lStat.st_uid == ::geteuid() &&
           (lStat.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool MadeOrPresent(const std::filesystem::path &aFolder)
{
    return ::mkdir(aFolder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAll(int aFd, const void *aData, size_t aBytes)
{
    const auto *lAt = static_cast<const char *>(aData);
    while (aBytes > 0) {
        const ssize_t lWritten = ::write(aFd, lAt, aBytes);
        if (lWritten < 0 && errno == EINTR)
            continue;
        if (lWritten <= 0)
            return false;
        lAt += lWritten;
        aBytes -= static_cast<size_t>(lWritten);
    }
    return true;
}

// Writes a file of the cache folder whole through a temporary file renamed over it, so that no reader ever sees
// half a file; false when it could not be written (then nothing is left).
bool Replace(const std::filesystem::path &aFinal, const void *aData, size_t aBytes)
{
    std::string lTemporary = aFinal.string() + ".XXXXXX";
    const int lFd = ::mkstemp(lTemporary.data());  // mode 0600
    if (lFd < 0)
        return false;
    const bool lWritten = WriteAll(lFd, aData, aBytes);
    const bool lClosed = ::close(lFd) == 0;
    if (lWritten && lClosed && ::rename(lTemporary.c_str(), aFinal.c_str()) == 0)
        return true;
    ::unlink(lTemporary.c_str());
    return false;
}

// A file's contents checked once stay checked while the file is the same version: the same device, inode, size,
// modification and change times. The system sets the change time anew whenever the file is written, and no
// program can set it back, so a file damaged or replaced since its check is checked again in full. Checking
// every time read all 50 MB of a start-up's files, a twentieth of its time, and touched every page of weights
// the process would never use.
struct FileVersion {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified[2] = {};
    int64_t changed[2] = {};
    bool operator==(const FileVersion &) const = default;
};
static_assert(std::has_unique_object_representations_v<FileVersion>);

FileVersion VersionOf(const struct stat &aStat)
{
    return {static_cast<uint64_t>(aStat.st_dev),
            static_cast<uint64_t>(aStat.st_ino),
            static_cast<uint64_t>(aStat.st_size),
            {aStat.st_mtim.tv_sec, aStat.st_mtim.tv_nsec},
            {aStat.st_ctim.tv_sec, aStat.st_ctim.tv_nsec}};
}

// A change in the same tick of the file system's clock as the check would leave the times as they were: a
// version is taken as checked only once its change time is this far in the past (file systems keep times to
// the second at worst, some to two seconds).
constexpr int64_t kSettledSeconds = 2;

bool Settled(const struct stat &aStat)
{
    struct timespec lNow {};
    ::clock_gettime(CLOCK_REALTIME, &lNow);
    return lNow.tv_sec - aStat.st_ctim.tv_sec > kSettledSeconds;
}

// The record of the version of a cache file whose contents were found sound, beside it.
std::filesystem::path CheckedName(const std::filesystem::path &aFile)
{
    return aFile.string() + ".checked";
}

bool CheckedBefore(const std::filesystem::path &aFile, const FileVersion &aVersion)
{
    const int lFd = ::open(CheckedName(aFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lFd < 0)
        return false;
    FileVersion lChecked;
    const bool lRead = ::read(lFd, &lChecked, sizeof lChecked) == static_cast<ssize_t>(sizeof lChecked);
    ::close(lFd);
    return lRead && lChecked == aVersion;
}

// The blocks of a mapped file when its header and sizes agree with its length; empty when they do not.
bool ReadLayout(const std::byte *aFile, size_t aBytes, const Header &aHeader,
                std::vector<std::span<const std::byte>> &aBlocks)
{
    if (aHeader.blocks > kMostBlocks || DataStart(aHeader.blocks) > aBytes)
        return false;
    size_t lAt = DataStart(aHeader.blocks);
    for (uint32_t i = 0; i < aHeader.blocks; ++i) {
        uint64_t lSize = 0;
        std::memcpy(&lSize, aFile + kAlignment + i * sizeof(uint64_t), sizeof lSize);
        if (lSize > aBytes - lAt)
            return false;
        aBlocks.emplace_back(aFile + lAt, static_cast<size_t>(lSize));
        lAt += Aligned(static_cast<size_t>(lSize));
        if (lAt > aBytes)
            return false;
    }
    return lAt == aBytes;
}

}  // namespace

void Digest::Add(const void *aData, size_t aBytes)
{
    const auto *lBytes = static_cast<const unsigned char *>(aData);
    size_t i = 0;
    // Four lanes of words, so that the multiplications overlap.
    for (; i + 32 <= aBytes; i += 32) {
        for (int l = 0; l < 4; ++l) {
            uint64_t lWord = 0;
            std::memcpy(&lWord, lBytes + i + 8 * l, sizeof lWord);
            FLanes[l] = Mix(FLanes[l], lWord);
        }
    }
    for (; i < aBytes; ++i)
        FLanes[i % 4] = Mix(FLanes[i % 4], lBytes[i]);
    FBytes += aBytes;
    // Where one piece ends is part of what was fed.
    FLanes[0] = Mix(FLanes[0], FBytes);
}

void Digest::AddText(const std::string &aText)
{
    AddValue(aText.size());
    Add(aText.data(), aText.size());
}

CacheKey Digest::Key() const
{
    // Each half from every lane, in opposite orders: bytes that reached one lane only still change both.
    const uint64_t lHigh = Mix(Mix(Mix(Mix(FBytes, FLanes[0]), FLanes[1]), FLanes[2]), FLanes[3]);
    const uint64_t lLow = Mix(Mix(Mix(Mix(~FBytes, FLanes[3]), FLanes[2]), FLanes[1]), FLanes[0]);
    return {Avalanche(lHigh), Avalanche(lLow)};
}

std::filesystem::path CacheFolder()
{
    std::filesystem::path lBase;
    if (const char *lXdg = std::getenv("XDG_CACHE_HOME"); lXdg && *lXdg == '/') {
        lBase = lXdg;
    } else if (const char *lHome = std::getenv("HOME"); lHome && *lHome == '/') {
        lBase = std::filesystem::path(lHome) / ".cache";
    } else {
        return {};
    }
    const std::filesystem::path lFolder = lBase / "quorvex";
    if (!MadeOrPresent(lBase) || !MadeOrPresent(lFolder) || !SafeFolder(lFolder))
        return {};
    return lFolder;
}

StoredWeights::~StoredWeights()
{
    ::munmap(FMapping, FBytes);
}

std::string StoredWeights::FileName(const CacheKey &aKey)
{
    char lName[64];
    std::snprintf(lName, sizeof lName, "net-%016llx%016llx.weights", static_cast<unsigned long long>(aKey.high),
                  static_cast<unsigned long long>(aKey.low));
    return lName;
}

std::shared_ptr<const StoredWeights> StoredWeights::Open(const std::filesystem::path &aFolder, const CacheKey &aKey)
{
    if (aFolder.empty() || !SafeFolder(aFolder))
        return nullptr;
    const std::filesystem::path lPath = aFolder / FileName(aKey);
    const int lFd = ::open(lPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lFd < 0)
        return nullptr;
    struct stat lStat {};
    const bool lUsable = ::fstat(lFd, &lStat) == 0 && S_ISREG(lStat.st_mode) && lStat.st_uid == ::geteuid() &&
                         static_cast<size_t>(lStat.st_size) >= kAlignment;
    const FileVersion lVersion = VersionOf(lStat);
    const bool lChecked = lUsable && CheckedBefore(lPath, lVersion);
    // A file read whole for its check comes in at once; one checked before only as far as its weights are used.
    void *lMapping = lUsable ? ::mmap(nullptr, static_cast<size_t>(lStat.st_size), PROT_READ,
                                      MAP_PRIVATE | (lChecked ? 0 : MAP_POPULATE), lFd, 0)
                             : MAP_FAILED;
    ::close(lFd);
    if (lMapping == MAP_FAILED)
        return nullptr;
    std::shared_ptr<StoredWeights> lStored(new StoredWeights(lMapping, static_cast<size_t>(lStat.st_size)));
    const auto *lFile = static_cast<const std::byte *>(lMapping);
    Header lHeader{};
    std::memcpy(&lHeader, lFile, sizeof lHeader);
    const bool lSound = lHeader.magic == kMagic && lHeader.format == kFormat && lHeader.keyHigh == aKey.high &&
                        lHeader.keyLow == aKey.low && lHeader.bytes == lStored->FBytes &&
                        ReadLayout(lFile, lStored->FBytes, lHeader, lStored->FBlocks) &&
                        (lChecked || ChecksumOf(lFile + kAlignment, lStored->FBytes - kAlignment) == lHeader.checksum);
    if (lSound && !lChecked && Settled(lStat))
        Replace(CheckedName(lPath), &lVersion, sizeof lVersion);
    return lSound ? lStored : nullptr;
}

bool StoredWeights::Save(const std::filesystem::path &aFolder, const CacheKey &aKey,
                         const std::vector<std::span<const std::byte>> &aBlocks)
{
    if (aFolder.empty() || aBlocks.size() > kMostBlocks || !SafeFolder(aFolder))
        return false;
    // Laid out in memory first: the checksum covers it, and it goes to the file in one write.
    std::vector<std::byte> lFile(DataStart(aBlocks.size()));
    for (size_t i = 0; i < aBlocks.size(); ++i) {
        const uint64_t lSize = aBlocks[i].size();
        std::memcpy(lFile.data() + kAlignment + i * sizeof lSize, &lSize, sizeof lSize);
    }
    for (const std::span<const std::byte> &lBlock : aBlocks) {
        const size_t lAt = lFile.size();
        lFile.resize(lAt + Aligned(lBlock.size()));
        std::memcpy(lFile.data() + lAt, lBlock.data(), lBlock.size());
    }
    const Header lHeader{kMagic,
                         kFormat,
                         static_cast<uint32_t>(aBlocks.size()),
                         aKey.high,
                         aKey.low,
                         lFile.size(),
                         ChecksumOf(lFile.data() + kAlignment, lFile.size() - kAlignment)};
    std::memcpy(lFile.data(), &lHeader, sizeof lHeader);

    return Replace(aFolder / FileName(aKey), lFile.data(), lFile.size());
}

}  // namespace quorvex::engine
