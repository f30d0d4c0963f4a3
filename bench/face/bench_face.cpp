// ReadBmp of a 1920 x 1280 24-bit picture: the bitmap saved as BMP data, then one row copy per row.
#include "FaceAnalyzer.h"

#include "Bitmap.h"
#include "MemoryStream.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <cstdlib>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1280;

// A linear congruential generator with a fixed seed fills the picture, so each run converts the
// same bytes and timings stay comparable.
platform::Bitmap NoiseBitmap()
{
    QImage lImage(kWidth, kHeight, QImage::Format_RGB888);
    uint32_t lState = 12345;
    for (int y = 0; y < kHeight; ++y) {
        uchar *lRow = lImage.scanLine(y);
        for (int x = 0; x < kWidth * 3; ++x) {
            // The unsigned product wraps modulo 2^32 by definition. The top byte is taken because
            // the low bits of such a generator repeat after short periods.
            lState = lState * 1664525u + 1013904223u;
            lRow[x] = static_cast<uchar>(lState >> 24);
        }
    }
    platform::Bitmap lBitmap;
    lBitmap.SetImage(lImage);
    return lBitmap;
}

// The row conversion alone, from BMP data already in memory.
class TBmpDataReader : public TFaceAnalyzer {
public:
    using TFaceAnalyzer::ReadBmpData;
};

void BM_ReadBmp(benchmark::State &AState)
{
    const platform::Bitmap lBitmap = NoiseBitmap();
    for (auto _ : AState) {
        TImgDataInfo lInfo;
        uint8_t *p = nullptr;
        if (!TFaceAnalyzer::ReadBmp(lBitmap, lInfo, p)) {
            // SkipWithError does not leave the loop by itself, hence the break.
            AState.SkipWithError("ReadBmp failed");
            break;
        }
        benchmark::DoNotOptimize(lInfo.pImgData);
        // The caller owns the pixel block; without this free each iteration would keep another
        // one.
        std::free(lInfo.pImgData);
    }
    // Pixel bytes only, without BMP headers: 1920 * 1280 * 3 = 7,372,800 per iteration.
    AState.SetBytesProcessed(AState.iterations() * int64_t{kWidth} * kHeight * 3);
}
BENCHMARK(BM_ReadBmp)->Unit(benchmark::kMillisecond);

void BM_ReadBmpData(benchmark::State &AState)
{
    platform::MemoryStream lStream;
    // Saved once, outside the timed loop, and not rewound between iterations, so ReadBmpData has
    // to find the start of the data itself.
    NoiseBitmap().SaveToStream(lStream);
    for (auto _ : AState) {
        TImgDataInfo lInfo;
        if (!TBmpDataReader::ReadBmpData(lStream, lInfo)) {
            AState.SkipWithError("ReadBmpData failed");
            break;
        }
        benchmark::DoNotOptimize(lInfo.pImgData);
        std::free(lInfo.pImgData);
    }
    AState.SetBytesProcessed(AState.iterations() * int64_t{kWidth} * kHeight * 3);
}
BENCHMARK(BM_ReadBmpData)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
