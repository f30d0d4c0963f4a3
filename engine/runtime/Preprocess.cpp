#include "runtime/Preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvex::engine {
namespace {

// One source coordinate of TF's resize: floor and ceil neighbours (clamped) and the weight of the ceil.
struct Tap {
    int lo;
    int hi;
    float frac;
};

std::vector<Tap> Taps(int aSide, int aSize)
{
    const float lScale = static_cast<float>(aSide) / static_cast<float>(aSize);
    std::vector<Tap> lTaps(static_cast<size_t>(aSize));
    for (int i = 0; i < aSize; ++i) {
        const float lIn = static_cast<float>(i) * lScale;
        const int lLo = static_cast<int>(std::floor(lIn));
        lTaps[static_cast<size_t>(i)] = {lLo, std::min(static_cast<int>(std::ceil(lIn)), aSide - 1),
                                         lIn - static_cast<float>(lLo)};
    }
    return lTaps;
}

// The picture's index of each tap's two neighbours along one axis (lo, hi in turn), or -1 in the padding (a
// zero pixel); aMirrored reads the axis from its far end.
std::vector<int> PictureIndices(const std::vector<Tap> &aTaps, int aOffset, int aExtent, bool aMirrored)
{
    auto lIndex = [&](int aAt) {
        const int lAt = aAt - aOffset;
        if (lAt < 0 || lAt >= aExtent)
            return -1;
        return aMirrored ? aExtent - 1 - lAt : lAt;
    };
    std::vector<int> lIndices;
    lIndices.reserve(2 * aTaps.size());
    for (const Tap &lTap : aTaps) {
        lIndices.push_back(lIndex(lTap.lo));
        lIndices.push_back(lIndex(lTap.hi));
    }
    return lIndices;
}

// Where each tap's two neighbours along a row start in RowBlend's copy of a row (lo, hi in turn): the byte of
// their pixel, or of the zero pixel after the row's last in the padding.
std::vector<size_t> ColumnBytes(const std::vector<Tap> &aTaps, int aOffset, int aWidth, bool aMirrored)
{
    std::vector<size_t> lBytes;
    for (const int lIndex : PictureIndices(aTaps, aOffset, aWidth, aMirrored))
        lBytes.push_back(3 * static_cast<size_t>(lIndex < 0 ? aWidth : lIndex));
    return lBytes;
}

// One source row blended along the row at the output's columns, in R, G, B order, as TF's resize blends it.
struct RowBlend {
    static constexpr int kNone = -2;  // no row blended yet (-1 is a padding row)

    RowBlend(int aSize, int aWidth)
        : values(3 * static_cast<size_t>(aSize)), pixels(3 * (static_cast<size_t>(aWidth) + 1), 0)
    {
    }

    void Blend(const cv::Mat &aImage, int aRow, const std::vector<Tap> &aTaps, const std::vector<size_t> &aColumns)
    {
        if (aRow == row)
            return;
        row = aRow;
        if (aRow < 0) {
            std::fill(values.begin(), values.end(), 0.0f);
            return;
        }
        // A copy of the row with a zero pixel after it, so that every tap reads without a test.
        std::copy_n(aImage.ptr<uint8_t>(aRow), pixels.size() - 3, pixels.begin());
        for (size_t x = 0; x < aTaps.size(); ++x) {
            const uint8_t *lLeft = pixels.data() + aColumns[2 * x];
            const uint8_t *lRight = pixels.data() + aColumns[2 * x + 1];
            const float lFrac = aTaps[x].frac;
            // B, G, R in the picture: channel c of the output is 2 - c there.
            for (size_t c = 0; c < 3; ++c) {
                const float lL = lLeft[2 - c], lR = lRight[2 - c];
                values[3 * x + c] = lL + (lR - lL) * lFrac;
            }
        }
    }

    int row = kNone;
    std::vector<float> values;
    std::vector<uint8_t> pixels;
};

}  // namespace

SquareGeometry SquareGeometryOf(int aWidth, int aHeight, SquarePad aPad)
{
    const int lSide = std::max(aWidth, aHeight);
    const int lDiff = lSide - std::min(aWidth, aHeight);
    // The reference appends round(d/2) and prepends the rest; JS rounds halves up.
    const int lBefore = aPad == SquarePad::Centre ? lDiff - (lDiff + 1) / 2 : 0;
    return {lSide, aWidth < aHeight ? lBefore : 0, aHeight < aWidth ? lBefore : 0};
}

void InputBlob(const cv::Mat &aImage, int aSize, SquarePad aPad, const cv::Scalar &aMean, double aScale, cv::Mat &aBlob,
               bool aMirrored)
{
    CV_Assert(aImage.type() == CV_8UC3 && aSize > 0);
    const int lShape[] = {1, 3, aSize, aSize};
    if (aBlob.dims != 4 || aBlob.type() != CV_32F || aBlob.size[0] != 1 || aBlob.size[1] != 3 ||
        aBlob.size[2] != aSize || aBlob.size[3] != aSize)
        aBlob.create(4, lShape, CV_32F);
    const SquareGeometry lGeo = SquareGeometryOf(aImage.cols, aImage.rows, aPad);
    const std::vector<Tap> lTaps = Taps(lGeo.side, aSize);
    const std::vector<size_t> lColumns = ColumnBytes(lTaps, lGeo.offsetX, aImage.cols, aMirrored);
    const std::vector<int> lRows = PictureIndices(lTaps, lGeo.offsetY, aImage.rows, false);
    const size_t lSize = static_cast<size_t>(aSize);
    const size_t lPlane = lSize * lSize;
    const auto lScale = static_cast<float>(aScale);
    const float lMean[3] = {static_cast<float>(aMean[0]), static_cast<float>(aMean[1]), static_cast<float>(aMean[2])};
    // Each output row blends two source rows, each first blended along the row at the output's columns; a
    // source row's blend is kept while the next output row reads it again (a picture enlarged).
    RowBlend lFirst(aSize, aImage.cols), lSecond(aSize, aImage.cols);
    float *lBlob = aBlob.ptr<float>();
    for (size_t y = 0; y < lSize; ++y) {
        const float lFy = lTaps[y].frac;
        const int lLo = lRows[2 * y], lHi = lRows[2 * y + 1];
        if (lSecond.row == lLo)
            std::swap(lFirst, lSecond);
        lFirst.Blend(aImage, lLo, lTaps, lColumns);
        lSecond.Blend(aImage, lHi, lTaps, lColumns);
        const float *lTop = lFirst.values.data();
        const float *lBottom = lSecond.values.data();
        for (size_t c = 0; c < 3; ++c) {
            float *lOut = lBlob + c * lPlane + y * lSize;
            for (size_t x = 0; x < lSize; ++x) {
                const size_t i = 3 * x + c;
                const float lValue = lTop[i] + (lBottom[i] - lTop[i]) * lFy;
                lOut[x] = (lValue - lMean[c]) * lScale;
            }
        }
    }
}

}  // namespace quorvex::engine
