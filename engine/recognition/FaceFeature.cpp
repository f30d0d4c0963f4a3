/*
 * Converts a descriptor to and from its byte record. Both directions build each number byte by
 * byte with shifts, so the record is the same on any host and the buffers need no alignment.
 */
#include "recognition/FaceFeature.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace quorvex::engine {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'V', 'F', 'R'};

void PutU16(uint8_t *aAt, uint16_t aValue)
{
    aAt[0] = static_cast<uint8_t>(aValue & 0xFF);
    aAt[1] = static_cast<uint8_t>(aValue >> 8);
}

uint16_t GetU16(const uint8_t *aAt)
{
    return static_cast<uint16_t>(aAt[0] | (aAt[1] << 8));
}

void PutF32(uint8_t *aAt, float aValue)
{
    // 1.0f has the bits 0x3F800000 and goes out as 00 00 80 3F.
    const auto lBits = std::bit_cast<uint32_t>(aValue);
    for (int i = 0; i < 4; ++i)
        aAt[i] = static_cast<uint8_t>(lBits >> (8 * i));
}

float GetF32(const uint8_t *aAt)
{
    uint32_t lBits = 0;
    for (int i = 0; i < 4; ++i)
        lBits |= static_cast<uint32_t>(aAt[i]) << (8 * i);
    return std::bit_cast<float>(lBits);
}

}  // namespace

void WriteFeature(const Descriptor &aDescriptor, std::span<uint8_t, kFeatureBytes> aOut)
{
    std::memcpy(aOut.data(), kMagic, sizeof kMagic);
    PutU16(aOut.data() + 4, kFeatureVersion);
    PutU16(aOut.data() + 6, static_cast<uint16_t>(kDescriptorLength));
    for (size_t i = 0; i < kDescriptorLength; ++i)
        PutF32(aOut.data() + kFeatureHeaderBytes + 4 * i, aDescriptor[i]);
}

int ReadFeature(const uint8_t *aBytes, int64_t aSize, Descriptor &aDescriptor)
{
    // The size test precedes memcmp, which keeps it and the two header reads below within the
    // bytes given.
    if (!aBytes || aSize < static_cast<int64_t>(kFeatureHeaderBytes) || std::memcmp(aBytes, kMagic, sizeof kMagic) != 0)
        return MERR_FEATURE_PARSE;
    if (GetU16(aBytes + 4) != kFeatureVersion)
        return MERR_FEATURE_VERSION;
    // 8 + 4 · 128 = 520 bytes exactly: trailing bytes are refused as well as missing ones.
    if (GetU16(aBytes + 6) != kDescriptorLength || aSize != static_cast<int64_t>(kFeatureBytes))
        return MERR_FEATURE_PARSE;
    for (size_t i = 0; i < kDescriptorLength; ++i) {
        // Stored before it is tested, so a failure here leaves aDescriptor partly overwritten.
        aDescriptor[i] = GetF32(aBytes + kFeatureHeaderBytes + 4 * i);
        if (!std::isfinite(aDescriptor[i]))
            return MERR_FEATURE_PARSE;
    }
    return MERR_NONE;
}

}  // namespace quorvex::engine
