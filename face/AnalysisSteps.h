// Steps shared by the analysis operations of TFaceAnalyzer. Internal to the wrapper: not part of its interface.
#pragma once

#include "FaceAnalyzer.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_steps {

// Prefixes of the timing lines (the elapsed milliseconds follow at once).
inline constexpr std::u16string_view kLoadDataPrefix = u"载入数据耗时：";
inline constexpr std::u16string_view kDetectFacesPrefix = u"检测人脸耗时：";
inline constexpr std::u16string_view kAgePrefix = u"检测年龄耗时：";
inline constexpr std::u16string_view kGenderPrefix = u"检测性别耗时：";
inline constexpr std::u16string_view kFeaturePrefix = u"提取特征耗时：";

// A feature buffer of the wrapper's own (a malloc block), freed when its owner goes out of scope.
struct TFreeDeleter {
    void operator()(uint8_t *ABlock) const { std::free(ABlock); }
};
using TFeatureBuffer = std::unique_ptr<uint8_t, TFreeDeleter>;

// A malloc copy of the library's feature bytes; null for a size of 0 or less. Out of memory throws
// std::bad_alloc.
uint8_t *CopyFeature(const FaceRec_FACEMODEL &AVendorModel);

// A picture in the libraries' pixel layout for the length of one operation. The pixel buffer is freed when this
// object goes out of scope, on every path, exceptions included.
class TPicturePixels {
public:
    TPicturePixels() = default;
    TPicturePixels(const TPicturePixels &) = delete;
    TPicturePixels &operator=(const TPicturePixels &) = delete;

    bool ReadBmp(const platform::Bitmap &ABitmap)
    {
        uint8_t *p = nullptr;  // unused by the conversion
        return TFaceAnalyzer::ReadBmp(ABitmap, FImgDataInfo, p);
    }
    bool ReadBmpFile(const std::string &AFile) { return TFaceAnalyzer::ReadBmpFile(AFile, FImgDataInfo); }
    // Takes over the pixel block of the decoder's rows as it is (it is in the libraries' layout already): the
    // rows, or a region of the picture decoded again (PictureRows::decodeRegion). The rows keep their sizes.
    void Adopt(platform::PictureRows &ARows)
    {
        FImgDataInfo.Init();
        FImgDataInfo.Width = ARows.width;
        FImgDataInfo.Height = ARows.height;
        FImgDataInfo.LineBytes = static_cast<int32_t>(platform::PaddedRowBytes(ARows.width));
        FImgDataInfo.BitCount = 24;
        FImgDataInfo.pImgData = ARows.pixels.release();
    }
    // A descriptor borrowing the buffer: use it only while this object lives.
    IMG_OFFSCREEN Offscreen() const { return TFaceAnalyzer::BuildOffscreenInput(FImgDataInfo); }

private:
    TImgDataInfo FImgDataInfo;
    TImgDataGuard FGuard{FImgDataInfo};
};

// Still-image detection or tracking: the two share one shape and differ in the result record.
template <typename TFaceRes> using TFaceFinder = MRESULT (*)(MHandle, LPIMG_OFFSCREEN, TFaceRes **);

// Calls the finder and, on code 0, appends its faces to AFaceRegions. Returns the finder's code.
template <typename TFaceRes>
MRESULT FindFaces(TFaceFinder<TFaceRes> AFinder, MHandle AEngine, IMG_OFFSCREEN &AOffInput,
                  TFaceRegionList &AFaceRegions)
{
    TFaceRes *pFaceRes = nullptr;
    const MRESULT nRet = AFinder(AEngine, &AOffInput, &pFaceRes);
    if (nRet == 0) {
        TFaceAnalyzer::ExtractFaceBoxs(*pFaceRes, AFaceRegions);
    }
    return nRet;
}

// The age and gender estimators to use: the still-image forms follow detection, the preview forms tracking.
struct TEstimators {
    MRESULT (*Age)(MHandle, LPIMG_OFFSCREEN, LPAgeEst_AGEFACEINPUT, LPAgeEst_AGERESULT);
    MRESULT (*Gender)(MHandle, LPIMG_OFFSCREEN, LPGenderEst_GENDERFACEINPUT, LPGenderEst_GENDERRESULT);
};
inline constexpr TEstimators kStillImageEstimators{AgeEst_AgeEstimation_StaticImage,
                                                   GenderEst_GenderEstimation_StaticImage};
inline constexpr TEstimators kPreviewEstimators{AgeEst_AgeEstimation_Preview, GenderEst_GenderEstimation_Preview};

// The two estimator engines; a null handle is an engine that is not initialised.
struct TEstimatorEngines {
    MHandle Age;
    MHandle Gender;
};

// Receives a timed step: its line prefix and the tick count noted just before it.
using TTimingSink = std::function<void(std::u16string_view APrefix, uint32_t AStartTick)>;

// The face-attribute merge: gives all faces of AFaceRegions (at least one) at once to each estimator whose
// engine is initialised, then appends one TFaceBaseInfo per region to AFaceInfos, in region order, with the
// region's box and orientation and the value at the same position of each estimate (where none arrived: age 0,
// gender GENDER_UNKNOWN).
// With ATiming set, each estimator call that was made is reported with its prefix. Returns true when both
// estimates were obtained, false when an engine was missing or an estimator returned a code other than 0.
bool MergeFaceAttributes(const TFaceRegionList &AFaceRegions, IMG_OFFSCREEN &AOffInput,
                         const TEstimatorEngines &AEngines, const TEstimators &AEstimators,
                         TFaceBaseInfoList &AFaceInfos, const TTimingSink &ATiming = {});

}  // namespace analysis_steps
