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

inline void Put16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Overwrites the little-endian 32-bit field at `at`, e.g. to damage a header Build wrote.
inline void Set32(std::vector<uint8_t> &data, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        data[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> Build(const BmpLayout &s)
{
    std::vector<uint8_t> out = {'B', 'M'};
    Put32(out, 0);  // file size, patched below
    Put32(out, 0);
    Put32(out, 0);  // pixel offset, patched below
    const auto headerSize = static_cast<uint32_t>(s.header);
    Put32(out, headerSize);
    if (s.header == HeaderKind::Core) {
        Put16(out, static_cast<uint32_t>(s.width));
        Put16(out, static_cast<uint32_t>(s.height));
        Put16(out, 1);
        Put16(out, s.bitCount);
    } else {
        Put32(out, static_cast<uint32_t>(s.width));
        Put32(out, static_cast<uint32_t>(s.height));
        Put16(out, 1);
        Put16(out, s.bitCount);
        Put32(out, s.compression);
        Put32(out, static_cast<uint32_t>(s.pixels.size()));
        Put32(out, 2835);
        Put32(out, 2835);
        Put32(out, s.colorsUsed);
        Put32(out, 0);
        if (s.header != HeaderKind::Info) {
            for (uint32_t mask : s.masks)
                Put32(out, mask);
            Put32(out, 0);           // alpha mask
            Put32(out, 0x73524742);  // "sRGB"
            out.resize(14 + headerSize, 0);
        } else if (s.masksAfterHeader) {
            for (uint32_t mask : s.masks)
                Put32(out, mask);
        }
    }
    for (const Rgb &c : s.palette) {
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        if (s.header != HeaderKind::Core)
            out.push_back(0);
    }
    out.insert(out.end(), s.gap.begin(), s.gap.end());
    const auto offset = static_cast<uint32_t>(s.pixelOffset >= 0 ? s.pixelOffset : static_cast<int64_t>(out.size()));
    out.insert(out.end(), s.pixels.begin(), s.pixels.end());
    const auto size = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) {
        out[2 + i] = static_cast<uint8_t>(size >> (8 * i));
        out[10 + i] = static_cast<uint8_t>(offset >> (8 * i));
    }
    return out;
}

}  // namespace testbmp
