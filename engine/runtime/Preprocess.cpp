#include "runtime/Preprocess.h"

#include <algorithm>
#include <cmath>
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

}  // namespace

SquareGeometry SquareGeometryOf(int aWidth, int aHeight, SquarePad aPad)
{
    const int lSide = std::max(aWidth, aHeight);
    const int lDiff = lSide - std::min(aWidth, aHeight);
    // The reference appends round(d/2) and prepends the rest; JS rounds halves up.
    const int lBefore = aPad == SquarePad::Centre ? lDiff - (lDiff + 1) / 2 : 0;
    return {lSide, aWidth < aHeight ? lBefore : 0, aHeight < aWidth ? lBefore : 0};
}

cv::Mat PadAndResize(const cv::Mat &aImage, int aSize, SquarePad aPad)
{
    CV_Assert(aImage.type() == CV_8UC3 && aSize > 0);
    const SquareGeometry lGeo = SquareGeometryOf(aImage.cols, aImage.rows, aPad);
    const std::vector<Tap> lTaps = Taps(lGeo.side, aSize);
    // A pixel of the padded square: zero outside the picture. RGB order.
    auto lPixel = [&](int aY, int aX) {
        const int lY = aY - lGeo.offsetY;
        const int lX = aX - lGeo.offsetX;
        if (lY < 0 || lX < 0 || lY >= aImage.rows || lX >= aImage.cols)
            return cv::Vec3f(0, 0, 0);
        const cv::Vec3b &lBgr = aImage.at<cv::Vec3b>(lY, lX);
        return cv::Vec3f(lBgr[2], lBgr[1], lBgr[0]);
    };
    cv::Mat lOut(aSize, aSize, CV_32FC3);
    for (int y = 0; y < aSize; ++y) {
        const Tap &lTy = lTaps[static_cast<size_t>(y)];
        auto *lRow = lOut.ptr<cv::Vec3f>(y);
        for (int x = 0; x < aSize; ++x) {
            const Tap &lTx = lTaps[static_cast<size_t>(x)];
            const cv::Vec3f lTl = lPixel(lTy.lo, lTx.lo), lTr = lPixel(lTy.lo, lTx.hi);
            const cv::Vec3f lBl = lPixel(lTy.hi, lTx.lo), lBr = lPixel(lTy.hi, lTx.hi);
            const cv::Vec3f lTop = lTl + (lTr - lTl) * lTx.frac;
            const cv::Vec3f lBottom = lBl + (lBr - lBl) * lTx.frac;
            lRow[x] = lTop + (lBottom - lTop) * lTy.frac;
        }
    }
    return lOut;
}

void ToBlob(const cv::Mat &aRgb, const cv::Scalar &aMean, double aScale, cv::Mat &aBlob)
{
    CV_Assert(aRgb.type() == CV_32FC3);
    const int lShape[] = {1, 3, aRgb.rows, aRgb.cols};
    if (aBlob.dims != 4 || aBlob.type() != CV_32F || aBlob.size[0] != 1 || aBlob.size[1] != 3 ||
        aBlob.size[2] != aRgb.rows || aBlob.size[3] != aRgb.cols)
        aBlob.create(4, lShape, CV_32F);
    const size_t lPlane = static_cast<size_t>(aRgb.rows) * static_cast<size_t>(aRgb.cols);
    auto *lOut = aBlob.ptr<float>();
    const auto lScale = static_cast<float>(aScale);
    const float lMean[3] = {static_cast<float>(aMean[0]), static_cast<float>(aMean[1]), static_cast<float>(aMean[2])};
    for (int y = 0; y < aRgb.rows; ++y) {
        const auto *lRow = aRgb.ptr<cv::Vec3f>(y);
        for (int x = 0; x < aRgb.cols; ++x) {
            const size_t lAt = static_cast<size_t>(y) * static_cast<size_t>(aRgb.cols) + static_cast<size_t>(x);
            for (int c = 0; c < 3; ++c)
                lOut[static_cast<size_t>(c) * lPlane + lAt] = (lRow[x][c] - lMean[c]) * lScale;
        }
    }
}

}  // namespace quorvex::engine
