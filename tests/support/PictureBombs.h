// Small files whose headers claim pictures far larger than their data: the regression cases of the readers'
// limits, seeds of the fuzzers and the files of the memory measurements (tests/fuzz/picture_bombs writes them).
#pragma once

#include "support/BmpBuilder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// An RLE8 bitmap with a full 256-grey palette (about 1 KB of headers) and the given run-length data.
inline std::vector<uint8_t> Rle8Bomb(int32_t aWidth, int32_t aHeight, std::vector<uint8_t> aData)
{
    testbmp::BmpLayout s;
    s.width = aWidth;
    s.height = aHeight;
    s.bitCount = 8;
    s.compression = 1;
    for (int i = 0; i < 256; ++i)
        s.palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
    s.pixels = std::move(aData);
    return testbmp::Build(s);
}

// Run-length data that jumps 255 rows at a time to the top of a picture `height` rows high, then ends.
inline std::vector<uint8_t> JumpsToTheTop(int32_t aHeight)
{
    std::vector<uint8_t> lData;
    for (int32_t lRow = 0; lRow < aHeight; lRow += 255) {
        const int32_t lStep = aHeight - lRow < 255 ? aHeight - lRow : 255;
        lData.insert(lData.end(), {0, 2, 0, static_cast<uint8_t>(lStep)});
    }
    lData.insert(lData.end(), {0, 1});
    return lData;
}

// `rows` whole rows of run-length data for a picture `width` pixels wide (grey runs, each row closed by an end
// of line); no end of picture.
inline std::vector<uint8_t> RleRows(int32_t aWidth, int32_t aRows)
{
    std::vector<uint8_t> lData;
    for (int32_t lRow = 0; lRow < aRows; ++lRow) {
        for (int32_t x = 0; x < aWidth; x += 255) {
            const int32_t lRun = aWidth - x < 255 ? aWidth - x : 255;
            lData.insert(lData.end(), {static_cast<uint8_t>(lRun), static_cast<uint8_t>(lRow * 16)});
        }
        lData.insert(lData.end(), {0, 0});
    }
    return lData;
}

enum class JpegScan { Baseline, Progressive };

// The headers of a colour JPEG (4:2:0) of the given size up to its first scan, and no scan data: a single-scan
// (baseline) or a multi-scan (progressive, first scan the DC coefficients) file, with or without an end marker.
inline std::vector<uint8_t> JpegHeaderBomb(uint16_t aWidth, uint16_t aHeight, JpegScan aScan, bool aEndMarker)
{
    const bool lProgressive = aScan == JpegScan::Progressive;
    const auto lHi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    const auto lLo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
    std::vector<uint8_t> lOut = {0xFF, 0xD8};
    // One quantisation table, all ones.
    lOut.insert(lOut.end(), {0xFF, 0xDB, 0, 67, 0x00});
    lOut.insert(lOut.end(), 64, 1);
    // Frame: 8-bit, three components, luma sampled 2 x 2.
    lOut.insert(lOut.end(), {0xFF, static_cast<uint8_t>(lProgressive ? 0xC2 : 0xC0), 0, 17, 8, lHi(aHeight),
                             lLo(aHeight), lHi(aWidth), lLo(aWidth), 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
    // A DC and an AC table of one one-bit code each (DC difference 0, end of block).
    for (uint8_t lTableClass : {0x00, 0x10}) {
        lOut.insert(lOut.end(), {0xFF, 0xC4, 0, 20, lTableClass, 1});
        lOut.insert(lOut.end(), 15, 0);
        lOut.push_back(0);
    }
    // Scan header: all three components; spectral range 0..63 for baseline, the DC coefficients for progressive.
    lOut.insert(lOut.end(),
                {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, static_cast<uint8_t>(lProgressive ? 0 : 63), 0});
    if (aEndMarker)
        lOut.insert(lOut.end(), {0xFF, 0xD9});
    return lOut;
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
