// Writes BMP file data byte by byte for the tests of every BMP reader: every header form, any field value, broken
// ones too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testbmp {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb &) const = default;
};

enum class HeaderKind { Core = 12, Info = 40, V4 = 108, V5 = 124 };

struct BmpLayout {
    HeaderKind header = HeaderKind::Info;
    int32_t width = 0;
    int32_t height = 0;  // negative: top-down
    uint16_t bitCount = 24;
    uint32_t compression = 0;
    uint32_t colorsUsed = 0;
    std::vector<Rgb> palette;
    std::array<uint32_t, 3> masks{};  // BI_BITFIELDS: in the V4/V5 header, or after a 40-byte header
    bool masksAfterHeader = false;
    std::vector<uint8_t> gap;  // bytes between the palette and the pixels
    std::vector<uint8_t> pixels;
    int64_t pixelOffset = -1;  // -1: where the pixels are written
};

inline void Put16(std::vector<uint8_t> &aOut, uint32_t v)
{
    aOut.push_back(static_cast<uint8_t>(v));
    aOut.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Put32(std::vector<uint8_t> &aOut, uint32_t v)
{
    Put16(aOut, v & 0xFFFF);
    Put16(aOut, v >> 16);
}

// Overwrites the little-endian 32-bit field at `at`, e.g. to damage a header Build wrote.
inline void Set32(std::vector<uint8_t> &aData, size_t aAt, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        aData[aAt + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> Build(const BmpLayout &s)
{
    std::vector<uint8_t> lOut = {'B', 'M'};
    Put32(lOut, 0);  // file size, patched below
    Put32(lOut, 0);
    Put32(lOut, 0);  // pixel offset, patched below
    const auto lHeaderSize = static_cast<uint32_t>(s.header);
    Put32(lOut, lHeaderSize);
    if (s.header == HeaderKind::Core) {
        Put16(lOut, static_cast<uint32_t>(s.width));
        Put16(lOut, static_cast<uint32_t>(s.height));
        Put16(lOut, 1);
        Put16(lOut, s.bitCount);
    } else {
        Put32(lOut, static_cast<uint32_t>(s.width));
        Put32(lOut, static_cast<uint32_t>(s.height));
        Put16(lOut, 1);
        Put16(lOut, s.bitCount);
        Put32(lOut, s.compression);
        Put32(lOut, static_cast<uint32_t>(s.pixels.size()));
        Put32(lOut, 2835);
        Put32(lOut, 2835);
        Put32(lOut, s.colorsUsed);
        Put32(lOut, 0);
        if (s.header != HeaderKind::Info) {
            for (uint32_t lMask : s.masks)
                Put32(lOut, lMask);
            Put32(lOut, 0);           // alpha mask
            Put32(lOut, 0x73524742);  // "sRGB"
            lOut.resize(14 + lHeaderSize, 0);
        } else if (s.masksAfterHeader) {
            for (uint32_t lMask : s.masks)
                Put32(lOut, lMask);
        }
    }
    for (const Rgb &c : s.palette) {
        lOut.push_back(c.b);
        lOut.push_back(c.g);
        lOut.push_back(c.r);
        if (s.header != HeaderKind::Core)
            lOut.push_back(0);
    }
    lOut.insert(lOut.end(), s.gap.begin(), s.gap.end());
    const auto lOffset = static_cast<uint32_t>(s.pixelOffset >= 0 ? s.pixelOffset : static_cast<int64_t>(lOut.size()));
    lOut.insert(lOut.end(), s.pixels.begin(), s.pixels.end());
    const auto lSize = static_cast<uint32_t>(lOut.size());
    for (int i = 0; i < 4; ++i) {
        lOut[2 + i] = static_cast<uint8_t>(lSize >> (8 * i));
        lOut[10 + i] = static_cast<uint8_t>(lOffset >> (8 * i));
    }
    return lOut;
}

}  // namespace testbmp
