// Networks' weights in the runtime's layout, kept between processes. Building a network reorders its weights
// into the layouts its primitives chose, writing them to fresh memory: that, with the page faults it costs, was
// most of a process's start-up. A process that finds them in the cache maps the file instead.
//
// The cache lives in $XDG_CACHE_HOME/quorvex (else $HOME/.cache/quorvex), a folder of the user's own that nobody
// else may write: made with mode 0700, and not used when it is anything else (another owner, writable by others,
// a link). A file is used only when it is a regular file of the user's, its header names the same key (a digest
// of everything the weights in the runtime's layout depend on, see Net.cpp) and the checksum of its contents
// holds; otherwise the network is built as without a cache and the file written anew, through a temporary file
// renamed over it, so that no reader ever sees half a file. A cache that cannot be read or written only means
// no cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorvex::engine {

// 128 bits naming what a cache file holds.
struct CacheKey {
    uint64_t high = 0;
    uint64_t low = 0;
    bool operator==(const CacheKey &) const = default;
};

// A digest of bytes fed in pieces (not for security: it tells stale and damaged files from sound ones). Feeding
// the same bytes in other pieces gives another digest.
class Digest {
public:
    void Add(const void *aData, size_t aBytes);
    template <typename T> void AddValue(const T &aValue) { Add(&aValue, sizeof aValue); }
    void AddText(const std::string &aText);
    CacheKey Key() const;

private:
    uint64_t FLanes[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
    uint64_t FBytes = 0;
};

// $XDG_CACHE_HOME/quorvex or $HOME/.cache/quorvex, made (mode 0700) when missing; empty when neither variable
// names an absolute folder, or the folder cannot be made or is not safe to use (see above).
std::filesystem::path CacheFolder();

// The weights blocks stored under one key, mapped read-only for as long as a holder keeps them.
class StoredWeights {
public:
    ~StoredWeights();
    StoredWeights(const StoredWeights &) = delete;
    StoredWeights &operator=(const StoredWeights &) = delete;

    // The file of aKey in aFolder when it is sound and names aKey; null otherwise (missing, foreign, stale,
    // damaged or unsafe: never trusted).
    static std::shared_ptr<const StoredWeights> Open(const std::filesystem::path &aFolder, const CacheKey &aKey);
    // Writes aBlocks as the file of aKey in aFolder; false when it could not be written (then nothing is left).
    static bool Save(const std::filesystem::path &aFolder, const CacheKey &aKey,
                     const std::vector<std::span<const std::byte>> &aBlocks);
    // The file's name for aKey.
    static std::string FileName(const CacheKey &aKey);

    const std::vector<std::span<const std::byte>> &Blocks() const { return FBlocks; }

private:
    StoredWeights(void *aMapping, size_t aBytes) : FMapping(aMapping), FBytes(aBytes) {}

    void *FMapping;
    size_t FBytes;
    std::vector<std::span<const std::byte>> FBlocks;
};

}  // namespace quorvex::engine
