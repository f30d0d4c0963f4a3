#include "Store.h"

namespace quorvex::collection {

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Mix(uint64_t aHash, std::span<const uint8_t> aBytes)
{
    for (const uint8_t lByte : aBytes)
        aHash = (aHash ^ lByte) * kFnvPrime;
    return aHash;
}

uint64_t MixInt(uint64_t aHash, int32_t aValue)
{
    const auto lBits = static_cast<uint32_t>(aValue);
    const uint8_t lBytes[4] = {static_cast<uint8_t>(lBits), static_cast<uint8_t>(lBits >> 8),
                               static_cast<uint8_t>(lBits >> 16), static_cast<uint8_t>(lBits >> 24)};
    return Mix(aHash, lBytes);
}

}  // namespace

uint64_t FaceChecksum(int32_t aNumber, const IMG_RECT &aBox, std::span<const uint8_t> aFeature)
{
    uint64_t lHash = kFnvOffset;
    for (const int32_t lValue : {aNumber, aBox.left, aBox.top, aBox.right, aBox.bottom})
        lHash = MixInt(lHash, lValue);
    return Mix(lHash, aFeature);
}

}  // namespace quorvex::collection
