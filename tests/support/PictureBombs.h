// Small files whose headers claim pictures far larger than their data: the regression cases of the readers'
// limits, seeds of the fuzzers and the files of the memory measurements (tests/fuzz/picture_bombs writes them).
#pragma once

#include "support/BmpBuilder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// An RLE8 bitmap with a full 256-grey palette (about 1 KB of headers) and the given run-length data.
inline std::vector<uint8_t> Rle8Bomb(int32_t width, int32_t height, std::vector<uint8_t> data)
{
    testbmp::BmpLayout s;
    s.width = width;
    s.height = height;
    s.bitCount = 8;
    s.compression = 1;
    for (int i = 0; i < 256; ++i)
        s.palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
    s.pixels = std::move(data);
    return testbmp::Build(s);
}

// Run-length data that jumps 255 rows at a time to the top of a picture `height` rows high, then ends.
inline std::vector<uint8_t> JumpsToTheTop(int32_t height)
{
    std::vector<uint8_t> data;
    for (int32_t row = 0; row < height; row += 255) {
        const int32_t step = height - row < 255 ? height - row : 255;
        data.insert(data.end(), {0, 2, 0, static_cast<uint8_t>(step)});
    }
    data.insert(data.end(), {0, 1});
    return data;
}

// `rows` whole rows of run-length data for a picture `width` pixels wide (grey runs, each row closed by an end
// of line); no end of picture.
inline std::vector<uint8_t> RleRows(int32_t width, int32_t rows)
{
    std::vector<uint8_t> data;
    for (int32_t row = 0; row < rows; ++row) {
        for (int32_t x = 0; x < width; x += 255) {
            const int32_t run = width - x < 255 ? width - x : 255;
            data.insert(data.end(), {static_cast<uint8_t>(run), static_cast<uint8_t>(row * 16)});
        }
        data.insert(data.end(), {0, 0});
    }
    return data;
}

enum class JpegScan { Baseline, Progressive };

// The headers of a colour JPEG (4:2:0) of the given size up to its first scan, and no scan data: a single-scan
// (baseline) or a multi-scan (progressive, first scan the DC coefficients) file, with or without an end marker.
inline std::vector<uint8_t> JpegHeaderBomb(uint16_t width, uint16_t height, JpegScan scan, bool endMarker)
{
    const bool progressive = scan == JpegScan::Progressive;
    const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
    std::vector<uint8_t> out = {0xFF, 0xD8};
    // One quantisation table, all ones.
    out.insert(out.end(), {0xFF, 0xDB, 0, 67, 0x00});
    out.insert(out.end(), 64, 1);
    // Frame: 8-bit, three components, luma sampled 2 x 2.
    out.insert(out.end(), {0xFF, static_cast<uint8_t>(progressive ? 0xC2 : 0xC0), 0, 17, 8, hi(height), lo(height),
                           hi(width), lo(width), 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
    // A DC and an AC table of one one-bit code each (DC difference 0, end of block).
    for (uint8_t tableClass : {0x00, 0x10}) {
        out.insert(out.end(), {0xFF, 0xC4, 0, 20, tableClass, 1});
        out.insert(out.end(), 15, 0);
        out.push_back(0);
    }
    // Scan header: all three components; spectral range 0..63 for baseline, the DC coefficients for progressive.
    out.insert(out.end(),
               {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, static_cast<uint8_t>(progressive ? 0 : 63), 0});
    if (endMarker)
        out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

struct PictureBomb {
    std::string file;
    std::vector<uint8_t> bytes;
};

// The bombs of the regression cases and measurements: each claims 2^28 pixels, exactly the picture limit.
inline std::vector<PictureBomb> PictureBombs()
{
    return {
        {"rle8_16384x16384_end_of_picture.bmp", Rle8Bomb(16384, 16384, {0, 1})},
        {"rle8_65536x4096_end_of_picture.bmp", Rle8Bomb(65536, 4096, {0, 1})},
        {"rle8_16384x16384_jumps.bmp", Rle8Bomb(16384, 16384, JumpsToTheTop(16384))},
        {"rle8_16384x16384_no_data.bmp", Rle8Bomb(16384, 16384, {})},
        {"jpeg_16384x16384_header.jpg", JpegHeaderBomb(16384, 16384, JpegScan::Baseline, false)},
        {"jpeg_16384x16384_header_end.jpg", JpegHeaderBomb(16384, 16384, JpegScan::Baseline, true)},
        {"jpeg_16384x16384_progressive_header_end.jpg", JpegHeaderBomb(16384, 16384, JpegScan::Progressive, true)},
    };
}

}  // namespace test_support
