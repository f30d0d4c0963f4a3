// The hand-written max pool against oneDNN's own pooling on the same blocked data: windows that overhang the
// map (TF's SAME, odd sides), channel counts that are not a multiple of the block, negative values (a padded
// cell counted as zero would show).
#include "runtime/BlockedMaxPool.h"

#include <gtest/gtest.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <opencv2/core.hpp>

#include <cstring>

using namespace quorvex::engine;
using dnnl::memory;

namespace {

// One pooling run: the source map's size and the window slid over it. The output size is not
// stored, since OutSide derives it from these fields.
struct PoolCase {
    int channels, height, width;
    Window window;
};

// Integer division drops a window that would not fit whole. A side of 9 with kernel 2, stride 2
// and one padded cell after gives (9 + 0 + 1 - 2) / 2 + 1 = 5.
int OutSide(int aIn, int aKernel, int aStride, int aPadBefore, int aPadAfter)
{
    return (aIn + aPadBefore + aPadAfter - aKernel) / aStride + 1;
}

}  // namespace

TEST(BlockedMaxPool, MatchesOneDnnPooling)
{
    if (!BlockedMaxPoolAvailable())
        GTEST_SKIP() << "no AVX2 + FMA: oneDNN pools";
    const PoolCase lCases[] = {
        {16, 8, 8, {.kernelH = 2, .kernelW = 2, .stride = 2}},
        {16, 9, 7, {.kernelH = 2, .kernelW = 2, .stride = 2, .padBottom = 1, .padRight = 1}},
        {25, 13, 13, {.kernelH = 2, .kernelW = 2, .stride = 1, .padBottom = 1, .padRight = 1}},
        {12,
         11,
         10,
         {.kernelH = 3, .kernelW = 3, .stride = 2, .padTop = 1, .padLeft = 0, .padBottom = 1, .padRight = 1}},
        {32, 9, 9, {.kernelH = 3, .kernelW = 3, .stride = 2}},
    };
    const dnnl::engine lEngine(dnnl::engine::kind::cpu, 0);
    dnnl::stream lStream(lEngine);
    cv::RNG lRng(5);
    for (const PoolCase &lCase : lCases) {
        SCOPED_TRACE(::testing::Message() << lCase.channels << "x" << lCase.height << "x" << lCase.width << " k"
                                          << lCase.window.kernelH << " s" << lCase.window.stride);
        const Window &lW = lCase.window;
        const int lOutH = OutSide(lCase.height, lW.kernelH, lW.stride, lW.padTop, lW.padBottom);
        const int lOutW = OutSide(lCase.width, lW.kernelW, lW.stride, lW.padLeft, lW.padRight);
        const memory::desc lSrcDesc({1, lCase.channels, lCase.height, lCase.width}, memory::data_type::f32,
                                    memory::format_tag::nChw8c);
        const memory::desc lDstDesc({1, lCase.channels, lOutH, lOutW}, memory::data_type::f32,
                                    memory::format_tag::nChw8c);
        memory lSrc(lSrcDesc, lEngine), lExpected(lDstDesc, lEngine), lActual(lDstDesc, lEngine);
        // Every value negative, but the channels that pad the last block hold zeros, as oneDNN keeps them.
        float *lIn = static_cast<float *>(lSrc.get_data_handle());
        const size_t lInCount = lSrcDesc.get_size() / sizeof(float);
        // The descriptor's size counts channels rounded up to whole blocks of 8, so the last block
        // fills the final height * width * 8 floats. 25 channels at 13 x 13 take 32 * 169 = 5408
        // floats, and the last block starts at 4056.
        const size_t lLastBlock = lInCount - static_cast<size_t>(lCase.height * lCase.width * 8);
        for (size_t i = 0; i < lInCount; ++i) {
            // (channels - 1) % 8 + 1 is how many lanes of the last block are real: 1 for 25
            // channels, 4 for 12. For 16 it gives 8, so nothing is zeroed, where a plain channels
            // % 8 would give 0 and blank the whole block.
            const bool lPadding = i >= lLastBlock && static_cast<int>(i % 8) >= (lCase.channels - 1) % 8 + 1;
            lIn[i] = lPadding ? 0.0f : lRng.uniform(-10.0f, -0.5f);
        }
        // Fills the output with huge floats (about 3.4e38), so a cell the kernel never writes
        // cannot match by accident.
        std::memset(lActual.get_data_handle(), 0x7f, lDstDesc.get_size());

        // Both sides get the same window, with the padding before and after passed separately
        // because the cases pad unevenly.
        const dnnl::pooling_forward::desc lDesc(dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max,
                                                lSrcDesc, lDstDesc, {lW.stride, lW.stride}, {lW.kernelH, lW.kernelW},
                                                {lW.padTop, lW.padLeft}, {lW.padBottom, lW.padRight});
        dnnl::pooling_forward(dnnl::pooling_forward::primitive_desc(lDesc, lEngine))
            .execute(lStream, {{DNNL_ARG_SRC, lSrc}, {DNNL_ARG_DST, lExpected}});
        // Execution on a stream may be asynchronous, so lExpected may be read only after this.
        lStream.wait();
        BlockedMaxPool(lIn, {lCase.channels, lCase.height, lCase.width},
                       static_cast<float *>(lActual.get_data_handle()), {lCase.channels, lOutH, lOutW}, lW);

        EXPECT_EQ(0, std::memcmp(lExpected.get_data_handle(), lActual.get_data_handle(), lDstDesc.get_size()));
    }
}
