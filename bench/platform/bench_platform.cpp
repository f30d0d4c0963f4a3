// Decoding speed: the demo JPEG of the model package, and a 1920 x 1280 24-bit BMP.
#include "Bitmap.h"
#include "JpegImage.h"
#include "MemoryStream.h"

#include <benchmark/benchmark.h>
#include <stdexcept>

namespace {

class DecodedJpeg : public platform::JpegImage {
public:
    using JpegImage::DecodedBitmap;
};

void BM_JpegDecodeSample1(benchmark::State &state)
{
    platform::MemoryStream data;
    try {
        data.LoadFromFile(QUORVEX_DEMO_DIR "/sample1.jpg");
    } catch (const std::runtime_error &error) {
        state.SkipWithError(error.what());
        return;
    }
    int width = 0;
    int height = 0;
    for (auto _ : state) {
        DecodedJpeg jpeg;
        data.SetPosition(0);
        jpeg.LoadFromStream(data);
        const platform::Bitmap &bitmap = jpeg.DecodedBitmap();
        width = bitmap.Width();
        height = bitmap.Height();
        benchmark::DoNotOptimize(bitmap.Image().constBits());
    }
    state.counters["width"] = width;
    state.counters["height"] = height;
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(BM_JpegDecodeSample1)->Unit(benchmark::kMillisecond);

// BMP file data of a 1920 x 1280 picture with varied pixels.
platform::MemoryStream Bmp1920x1280()
{
    QImage image(1920, 1280, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < image.width() * 3; ++x)
            row[x] = static_cast<uchar>(x * 7 + y * 13);
    }
    platform::Bitmap bitmap;
    bitmap.SetImage(image);
    platform::MemoryStream stream;
    bitmap.SaveToStream(stream);
    stream.SetPosition(0);
    return stream;
}

void BM_BmpLoad1920x1280(benchmark::State &state)
{
    platform::MemoryStream data = Bmp1920x1280();
    for (auto _ : state) {
        platform::Bitmap bitmap;
        data.SetPosition(0);
        bitmap.LoadFromStream(data);
        benchmark::DoNotOptimize(bitmap.Image().constBits());
    }
    state.SetBytesProcessed(state.iterations() * data.Size());
}
BENCHMARK(BM_BmpLoad1920x1280)->Unit(benchmark::kMillisecond);

// The conversion into vendor pixels starts by saving the bitmap as BMP file data.
void BM_BmpSave1920x1280(benchmark::State &state)
{
    platform::MemoryStream data = Bmp1920x1280();
    platform::Bitmap bitmap;
    bitmap.LoadFromStream(data);
    for (auto _ : state) {
        platform::MemoryStream out;
        bitmap.SaveToStream(out);
        benchmark::DoNotOptimize(out.Memory());
    }
    state.SetBytesProcessed(state.iterations() * data.Size());
}
BENCHMARK(BM_BmpSave1920x1280)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
