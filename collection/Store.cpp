/*
 * Computes the checksums that guard stored faces and tracks, and packs a track's features into one
 * block and back. Each checksum threads a running hash through the Mix helpers, field by field.
 * SqliteStore saves the results and compares them on reading, so another field order or constant
 * would make existing rows fail.
 */
#include "Store.h"

#include <bit>

namespace quorvex::collection {

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Continues from aHash, so calls chain; an empty span returns it unchanged. The product wraps
// modulo 2^64.
uint64_t Mix(uint64_t aHash, std::span<const uint8_t> aBytes)
{
    for (const uint8_t lByte : aBytes)
        aHash = (aHash ^ lByte) * kFnvPrime;
    return aHash;
}

uint64_t MixInt(uint64_t aHash, int32_t aValue)
{
    // Low byte first by shifting, whatever the machine's byte order: 258 is mixed as 2, 1, 0, 0.
    const auto lBits = static_cast<uint32_t>(aValue);
    const uint8_t lBytes[4] = {static_cast<uint8_t>(lBits), static_cast<uint8_t>(lBits >> 8),
                               static_cast<uint8_t>(lBits >> 16), static_cast<uint8_t>(lBits >> 24)};
    return Mix(aHash, lBytes);
}

uint64_t MixReal(uint64_t aHash, double aValue)
{
    // The exact bit pattern is hashed, low half first, so a time must be read back bit for bit.
    const auto lBits = std::bit_cast<uint64_t>(aValue);
    return MixInt(MixInt(aHash, static_cast<int32_t>(lBits)), static_cast<int32_t>(lBits >> 32));
}

}  // namespace

uint64_t FaceChecksum(int32_t aNumber, const IMG_RECT &aBox, std::span<const uint8_t> aFeature)
{
    uint64_t lHash = kFnvOffset;
    for (const int32_t lValue : {aNumber, aBox.left, aBox.top, aBox.right, aBox.bottom})
        lHash = MixInt(lHash, lValue);
    return Mix(lHash, aFeature);
}

uint64_t TrackChecksum(const IndexedTrack &aTrack)
{
    uint64_t lHash = MixReal(MixReal(MixInt(kFnvOffset, aTrack.number), aTrack.start), aTrack.end);
    for (const std::vector<uint8_t> &lFeature : aTrack.features)
        lHash = Mix(lHash, lFeature);
    return lHash;
}

std::vector<uint8_t> JoinFeatures(const std::vector<std::vector<uint8_t>> &aFeatures)
{
    std::vector<uint8_t> lBlock;
    for (const std::vector<uint8_t> &lFeature : aFeatures)
        lBlock.insert(lBlock.end(), lFeature.begin(), lFeature.end());
    return lBlock;
}

std::optional<std::vector<std::vector<uint8_t>>> SplitFeatures(std::span<const uint8_t> aBlock, size_t aFeatureSize)
{
    // Tested before the size, because a track without features is stored with size 0.
    if (aBlock.empty())
        return std::vector<std::vector<uint8_t>>();
    // 12 bytes at size 4 give three features; at size 5, 2 bytes remain and the block is refused.
    if (aFeatureSize == 0 || aBlock.size() % aFeatureSize != 0)
        return std::nullopt;
    std::vector<std::vector<uint8_t>> lFeatures;
    for (size_t lAt = 0; lAt < aBlock.size(); lAt += aFeatureSize)
        lFeatures.emplace_back(aBlock.begin() + static_cast<std::ptrdiff_t>(lAt),
                               aBlock.begin() + static_cast<std::ptrdiff_t>(lAt + aFeatureSize));
    return lFeatures;
}

Claim Store::ClaimPicture(const std::string &, const FileStamp &, int32_t)
{
    return Claim::Mine;
}

// Nothing to release here, as the default ClaimPicture records no claim.
void Store::Unclaim(const std::string &) {}

}  // namespace quorvex::collection
