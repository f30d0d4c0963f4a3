// The first layer's conv + max pool in one pass against oneDNN's conv and pooling on the same data: pooled
// widths that are not a multiple of 8 (the last vector overlaps), conv maps with a row and column the pool
// leaves over, several channel blocks, each activation, folded scales; the net taking that path against the
// same layers run one by one; shapes the kernel does not take refused.
#include "runtime/ConvMaxPool.h"
#include "runtime/ModelError.h"
#include "runtime/NetBuilder.h"

#include <gtest/gtest.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

using namespace quorvex::engine;
using dnnl::memory;

namespace {

// One layer pair to compare. The reference reads slope for LeakyRelu alone, and scaled decides
// whether a factor per output channel is drawn or the scale list stays empty.
struct Case {
    int inputs, outputs, height, width;
    Activation activation;
    float slope;
    bool scaled;
};

// Draws from the caller's generator and advances it, so with a fixed seed the data depends on the
// order of the calls. Adding or moving a call changes the values that later cases get.
std::vector<float> Random(size_t aCount, cv::RNG &aRng)
{
    std::vector<float> lValues(aCount);
    for (float &lV : lValues)
        lV = aRng.uniform(-1.0f, 1.0f);
    return lValues;
}

// Activations in oneDNN's terms: Relu and LeakyRelu are the same operation with a negative slope
// of 0 or aCase.slope, Relu6 is a clip to 0..6, and None leaves the list empty so that the conv's
// sums pass unchanged.
dnnl::post_ops PostOps(const Case &aCase)
{
    dnnl::post_ops lOps;
    switch (aCase.activation) {
    case Activation::Relu: lOps.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f); break;
    case Activation::Relu6: lOps.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, 0.0f, 6.0f); break;
    case Activation::LeakyRelu: lOps.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, aCase.slope, 0.0f); break;
    case Activation::None: break;
    }
    return lOps;
}

// oneDNN's conv (HWIO filters, scaled as given) and 2 × 2 / 2 max pooling, in nChw8c.
std::vector<float> OneDnnConvPool(const Case &aCase, std::vector<float> aIn, std::vector<float> aHwio,
                                  std::vector<float> aBias, const std::vector<float> &aScale, int aPooledH,
                                  int aPooledW)
{
    // The output channel is the last HWIO dimension, so i % outputs names the channel a weight
    // belongs to: with 8 outputs, weight 9 belongs to output 1. An empty scale ends the loop
    // before the modulo could divide by zero. The weights are the function's own copy, so the
    // caller's stay unscaled.
    for (size_t i = 0; i < aHwio.size() && !aScale.empty(); ++i)
        aHwio[i] *= aScale[i % aScale.size()];
    const dnnl::engine lEngine(dnnl::engine::kind::cpu, 0);
    dnnl::stream lStream(lEngine);
    // A 3 x 3 filter without padding takes two off each side: 19 x 21 becomes 17 x 19.
    const memory::dim lConvH = aCase.height - 2, lConvW = aCase.width - 2;
    const memory lSrc({{1, aCase.inputs, aCase.height, aCase.width}, memory::data_type::f32, memory::format_tag::nchw},
                      lEngine, aIn.data());
    // oneDNN takes the dimensions in its logical order, outputs first, whatever the memory layout.
    // Only the tag says that the data lies as HWIO.
    const memory lWeights({{aCase.outputs, aCase.inputs, 3, 3}, memory::data_type::f32, memory::format_tag::hwio},
                          lEngine, aHwio.data());
    const memory lBias({{aCase.outputs}, memory::data_type::f32, memory::format_tag::x}, lEngine, aBias.data());
    const memory lConv({{1, aCase.outputs, lConvH, lConvW}, memory::data_type::f32, memory::format_tag::nChw8c},
                       lEngine);
    // outputs * height * width floats are enough only while the output count is a multiple of 8.
    // Otherwise nChw8c would round the channels up and oneDNN would write past the end.
    std::vector<float> lPooled(static_cast<size_t>(aCase.outputs * aPooledH * aPooledW));
    const memory lDst({{1, aCase.outputs, aPooledH, aPooledW}, memory::data_type::f32, memory::format_tag::nChw8c},
                      lEngine, lPooled.data());
    dnnl::primitive_attr lAttr;
    lAttr.set_post_ops(PostOps(aCase));
    const dnnl::convolution_forward::desc lConvDesc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, lSrc.get_desc(), lWeights.get_desc(),
        lBias.get_desc(), lConv.get_desc(), {1, 1}, {0, 0}, {0, 0});
    dnnl::convolution_forward(dnnl::convolution_forward::primitive_desc(lConvDesc, lAttr, lEngine))
        .execute(lStream,
                 {{DNNL_ARG_SRC, lSrc}, {DNNL_ARG_WEIGHTS, lWeights}, {DNNL_ARG_BIAS, lBias}, {DNNL_ARG_DST, lConv}});
    // With no padding, an odd last row or column of the conv map is left out: 17 x 19 pools to 8 x
    // 9.
    const dnnl::pooling_forward::desc lPoolDesc(dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max,
                                                lConv.get_desc(), lDst.get_desc(), {2, 2}, {2, 2}, {0, 0}, {0, 0});
    dnnl::pooling_forward(dnnl::pooling_forward::primitive_desc(lPoolDesc, lEngine))
        .execute(lStream, {{DNNL_ARG_SRC, lConv}, {DNNL_ARG_DST, lDst}});
    // lDst points into lPooled, so both primitives must have finished before the vector is
    // returned.
    lStream.wait();
    return lPooled;
}

// The tolerance is 1e-5 absolute up to a magnitude of 1 and relative beyond it, so an expected 4
// may be off by 4e-5. Sums added in another order can round differently, which rules out an exact
// comparison.
void ExpectClose(const float *aExpected, const float *aActual, size_t aCount)
{
    for (size_t i = 0; i < aCount; ++i)
        ASSERT_NEAR(aExpected[i], aActual[i], 1e-5f * std::max(1.0f, std::abs(aExpected[i]))) << "at " << i;
}

}  // namespace

TEST(ConvMaxPool, MatchesOneDnnConvAndPooling)
{
    if (!ConvMaxPoolFits(3, 16, 3, 3, 8))
        GTEST_SKIP() << "no AVX2 + FMA: oneDNN runs the layers";
    const Case lCases[] = {
        {3, 16, 20, 38, Activation::LeakyRelu, 0.1f, false},  // pooled 9 × 18
        {1, 8, 19, 21, Activation::Relu6, 0.0f, true},        // conv 17 × 19: a row and column left over
        {4, 24, 10, 18, Activation::None, 0.0f, true},        // pooled 4 × 8
        {2, 8, 12, 20, Activation::Relu, 0.0f, false},
    };
    cv::RNG lRng(7);
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(::testing::Message()
                     << lCase.inputs << "->" << lCase.outputs << " " << lCase.height << "x" << lCase.width);
        // Conv and pool sizes in one step, rounding down as the pool does: 20 x 38 gives 9 x 18,
        // and 19 x 21 gives 8 x 9.
        const int lPooledH = (lCase.height - 2) / 2, lPooledW = (lCase.width - 2) / 2;
        const std::vector<float> lIn = Random(static_cast<size_t>(lCase.inputs * lCase.height * lCase.width), lRng);
        std::vector<float> lHwio = Random(static_cast<size_t>(9 * lCase.inputs * lCase.outputs), lRng);
        const std::vector<float> lBias = Random(static_cast<size_t>(lCase.outputs), lRng);
        const std::vector<float> lScale =
            lCase.scaled ? Random(static_cast<size_t>(lCase.outputs), lRng) : std::vector<float>{};
        const std::vector<float> lExpected = OneDnnConvPool(lCase, lIn, lHwio, lBias, lScale, lPooledH, lPooledW);

        const int lShape[] = {3, 3, lCase.inputs, lCase.outputs};
        // The kernel's side gets the raw weights and the scale apart, while the reference
        // multiplied the scale in itself, so this also checks the folding done while packing.
        const PooledConvFilter lFilter = PackPooledConvFilter(cv::Mat(4, lShape, CV_32F, lHwio.data()), lScale, lBias);
        // The 1e30 fill makes an output cell that is never written fail the comparison.
        std::vector<float> lActual(lExpected.size(), 1e30f);
        ConvMaxPool(lIn.data(), lCase.height, lCase.width, lFilter, {lCase.activation, lCase.slope}, lActual.data(),
                    lPooledH, lPooledW);
        ExpectClose(lExpected.data(), lActual.data(), lExpected.size());
    }
}

TEST(ConvMaxPool, NetGivesWhatTheLayersGiveOneByOne)
{
    cv::RNG lRng(11);
    const Tensor lFilter{{3, 3, 3, 16}, Random(3 * 3 * 3 * 16, lRng)};
    const Tensor lBias{{16}, Random(16, lRng)};
    // Marking the conv's map as an output too keeps the pool a layer of its own.
    const auto lBuild = [&](bool aConvIsOutput) {
        NetBuilder lB;
        const Node lConv = lB.LeakyRelu(
            "leaky",
            lB.Conv("conv", lB.Input(3, 22, 42), ConvWeights::FromHWIO(lFilter, &lBias), {.pad = Pad::Valid()}), 0.1f);
        // The conv turns 22 x 42 into 20 x 40. Those sides are even, so Same adds no padding to a
        // 2 x 2 window with stride 2, and the pool gives 10 x 20.
        lB.MarkOutput(lB.MaxPool("pool", lConv, 2, 2, Pad::Same()));
        if (aConvIsOutput)
            lB.MarkOutput(lConv);
        return lB.Finish();
    };
    // Both nets are built from the same filter and bias and later get the same input, so a
    // difference can come only from the way the layers are run.
    Net lFused = lBuild(false), lLayered = lBuild(true);
    const int lShape[] = {1, 3, 22, 42};
    cv::Mat lInput(4, lShape, CV_32F);
    lRng.fill(lInput, cv::RNG::UNIFORM, -1.0, 1.0);
    std::vector<cv::Mat> lActual, lExpected;
    NetRun lFusedRun(lFused, 1), lLayeredRun(lLayered, 1);
    lFusedRun.Forward(lInput, lActual);
    lLayeredRun.Forward(lInput, lExpected);
    ASSERT_EQ(lActual.front().total(), 16u * 10 * 20);
    // The first output is taken as the pool's map in both nets, which is why the builder marks the
    // pool before the conv.
    ExpectClose(lExpected.front().ptr<float>(), lActual.front().ptr<float>(), lActual.front().total());
}

TEST(ConvMaxPool, RefusesShapesItDoesNotTake)
{
    // 12 outputs do not fill whole blocks of 8. The 8-output filter reads only the first part of
    // the same weights.
    const int lTwelveOutputs[] = {3, 3, 3, 12}, lEightOutputs[] = {3, 3, 3, 8};
    std::vector<float> lWeights(3 * 3 * 3 * 12, 0.5f);
    EXPECT_THROW(PackPooledConvFilter(cv::Mat(4, lTwelveOutputs, CV_32F, lWeights.data()), {}, std::vector<float>(12)),
                 ModelError);
    // The output count is fine here, but there are 7 biases for 8 outputs.
    EXPECT_THROW(PackPooledConvFilter(cv::Mat(4, lEightOutputs, CV_32F, lWeights.data()), {}, std::vector<float>(7)),
                 ModelError);
    // The packing checks above run on every CPU. The calls below need the kernel itself.
    if (!ConvMaxPoolFits(3, 8, 3, 3, 8))
        return;
    const PooledConvFilter lFilter =
        PackPooledConvFilter(cv::Mat(4, lEightOutputs, CV_32F, lWeights.data()), {}, std::vector<float>(8));
    std::vector<float> lIn(3 * 16 * 16), lOut(8 * 8 * 8);
    // A 16 x 16 input gives 14 x 14 after the conv and 7 x 7 after the pool, so the sizes agree
    // with each other and the width alone is the ground for refusal.
    EXPECT_THROW(ConvMaxPool(lIn.data(), 16, 16, lFilter, {}, lOut.data(), 7, 7), ModelError);  // 7 columns out
    // 8 pooled rows take 16 conv rows, and the filter needs two more.
    EXPECT_THROW(ConvMaxPool(lIn.data(), 16, 16, lFilter, {}, lOut.data(), 8, 8), ModelError);  // 18 rows needed
}
