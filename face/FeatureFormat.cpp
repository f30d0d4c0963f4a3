/*
 * Writes a feature's header and descriptor and checks headers against the same layout: magic at
 * byte 0, version at 4, value count at 6, descriptor in the last 512 bytes.
 */
#include "FeatureFormat.h"

#include <bit>
#include <cstring>

namespace quorvex::face {

namespace {

static_assert(std::endian::native == std::endian::little, "the descriptor is copied as little-endian floats");

constexpr uint8_t kMagic[4] = {'Q', 'V', 'F', 'R'};

uint16_t ReadU16(const uint8_t *aAt)
{
    return static_cast<uint16_t>(aAt[0] | (aAt[1] << 8));
}

void WriteU16(uint8_t *aAt, uint16_t aValue)
{
    // Low byte first, whatever the host order: 128 becomes 0x80, 0x00.
    aAt[0] = static_cast<uint8_t>(aValue & 0xFF);
    aAt[1] = static_cast<uint8_t>(aValue >> 8);
}

}  // namespace

bool IsCurrentFeature(std::span<const uint8_t> aFeature)
{
    // The size test must come first: it keeps the header reads within shorter or empty spans.
    return aFeature.size() == kFeatureBytes && std::memcmp(aFeature.data(), kMagic, sizeof kMagic) == 0 &&
           ReadU16(aFeature.data() + 4) == kFeatureVersion && ReadU16(aFeature.data() + 6) == kDescriptorLength;
}

std::vector<uint8_t> FeatureBytes(std::span<const float, kDescriptorLength> aDescriptor)
{
    // Zero-filled, so any bytes between the 8-byte header and kDescriptorOffset stay zero.
    std::vector<uint8_t> lBytes(kFeatureBytes);
    std::memcpy(lBytes.data(), kMagic, sizeof kMagic);
    WriteU16(lBytes.data() + 4, kFeatureVersion);
    WriteU16(lBytes.data() + 6, kDescriptorLength);
    std::memcpy(lBytes.data() + kDescriptorOffset, aDescriptor.data(), kDescriptorLength * sizeof(float));
    return lBytes;
}

}  // namespace quorvex::face
