// Decoding speed: the demo JPEG of the model package (whole, into the analysis's rows at each reduction, and a
// face's surroundings at full size), and a 1920 x 1280 24-bit BMP.
#include "Bitmap.h"
#include "JpegImage.h"
#include "MemoryStream.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

class DecodedJpeg : public platform::JpegImage {
public:
    using JpegImage::DecodedBitmap;
};

// The demo JPEG's bytes; false, with the benchmark marked skipped, when it cannot be read.
bool LoadSample1(platform::MemoryStream &aData, benchmark::State &aState)
{
    try {
        aData.LoadFromFile(QUORVEX_DEMO_DIR "/sample1.jpg");
        return true;
    } catch (const std::runtime_error &lError) {
        aState.SkipWithError(lError.what());
        return false;
    }
}

void BM_JpegDecodeSample1(benchmark::State &aState)
{
    platform::MemoryStream lData;
    if (!LoadSample1(lData, aState))
        return;
    int lWidth = 0;
    int lHeight = 0;
    for (auto _ : aState) {
        DecodedJpeg lJpeg;
        lData.SetPosition(0);
        lJpeg.LoadFromStream(lData);
        const platform::Bitmap &lBitmap = lJpeg.DecodedBitmap();
        lWidth = lBitmap.Width();
        lHeight = lBitmap.Height();
        benchmark::DoNotOptimize(lBitmap.Image().constBits());
    }
    aState.counters["width"] = lWidth;
    aState.counters["height"] = lHeight;
    aState.SetItemsProcessed(aState.iterations() * lWidth * lHeight);
}
BENCHMARK(BM_JpegDecodeSample1)->Unit(benchmark::kMillisecond);

// The analysis's decode: straight into packed BGR rows, reduced by the argument in the decoder.
void BM_JpegRowsSample1(benchmark::State &aState)
{
    platform::MemoryStream lData;
    if (!LoadSample1(lData, aState))
        return;
    platform::PictureRows lRows;
    for (auto _ : aState) {
        platform::DecodeJpegRows(lData.Memory(), static_cast<size_t>(lData.Size()), static_cast<int>(aState.range(0)),
                                 lRows);
        benchmark::DoNotOptimize(lRows.pixels.get());
    }
    aState.counters["width"] = lRows.width;
    aState.counters["height"] = lRows.height;
}
BENCHMARK(BM_JpegRowsSample1)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// A face's surroundings decoded again for the per-face networks: a square of the first argument's side in the
// middle of the picture, at the second argument's reduction, into a block of the whole (reduced) picture zeroed
// lazily by the system.
void BM_JpegRegionSample1(benchmark::State &aState)
{
    platform::MemoryStream lData;
    if (!LoadSample1(lData, aState))
        return;
    platform::PictureRows lRows;
    platform::DecodeJpegRows(lData.Memory(), static_cast<size_t>(lData.Size()), 8, lRows);
    const int lSide = static_cast<int>(aState.range(0));
    const int lReduction = static_cast<int>(aState.range(1));
    const platform::PixelRegion lRegion{
        (lRows.pictureWidth - lSide) / 2 / lReduction, (lRows.pictureHeight - lSide) / 2 / lReduction,
        (lRows.pictureWidth + lSide) / 2 / lReduction, (lRows.pictureHeight + lSide) / 2 / lReduction};
    for (auto _ : aState) {
        const platform::PictureRows lDecoded =
            platform::DecodeJpegRegion(lData.Memory(), static_cast<size_t>(lData.Size()), lRegion, lReduction);
        benchmark::DoNotOptimize(lDecoded.pixels.get());
    }
}
BENCHMARK(BM_JpegRegionSample1)->Args({300, 1})->Args({900, 1})->Args({900, 2})->Unit(benchmark::kMillisecond);

// BMP file data of a 1920 x 1280 picture with varied pixels.
platform::MemoryStream Bmp1920x1280()
{
    QImage lImage(1920, 1280, QImage::Format_RGB888);
    for (int y = 0; y < lImage.height(); ++y) {
        uchar *lRow = lImage.scanLine(y);
        for (int x = 0; x < lImage.width() * 3; ++x)
            lRow[x] = static_cast<uchar>(x * 7 + y * 13);
    }
    platform::Bitmap lBitmap;
    lBitmap.SetImage(lImage);
    platform::MemoryStream lStream;
    lBitmap.SaveToStream(lStream);
    lStream.SetPosition(0);
    return lStream;
}

void BM_BmpLoad1920x1280(benchmark::State &aState)
{
    platform::MemoryStream lData = Bmp1920x1280();
    for (auto _ : aState) {
        platform::Bitmap lBitmap;
        lData.SetPosition(0);
        lBitmap.LoadFromStream(lData);
        benchmark::DoNotOptimize(lBitmap.Image().constBits());
    }
    aState.SetBytesProcessed(aState.iterations() * lData.Size());
}
BENCHMARK(BM_BmpLoad1920x1280)->Unit(benchmark::kMillisecond);

// The conversion into vendor pixels starts by saving the bitmap as BMP file data.
void BM_BmpSave1920x1280(benchmark::State &aState)
{
    platform::MemoryStream lData = Bmp1920x1280();
    platform::Bitmap lBitmap;
    lBitmap.LoadFromStream(lData);
    for (auto _ : aState) {
        platform::MemoryStream lOut;
        lBitmap.SaveToStream(lOut);
        benchmark::DoNotOptimize(lOut.Memory());
    }
    aState.SetBytesProcessed(aState.iterations() * lData.Size());
}
BENCHMARK(BM_BmpSave1920x1280)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
