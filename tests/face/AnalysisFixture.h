// What the analysis tests share: a wrapper whose engines run on the vendor double, a log of its timing lines
// and a tick counter that only moves while a library call runs.
#pragma once

#include "FaceAnalyzer.h"
#include "VendorDouble.h"

#include "Bitmap.h"
#include "TickCount.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_test {

namespace vd = vendor_double;
using vd::Fn;

// Engine sets, combinable with |.
enum TEngines : unsigned {
    kNoEngine = 0,
    kDetection = 1,
    kTracking = 2,
    kRecognition = 4,
    kAge = 8,
    kGender = 16,
    kAllEngines = 31,
};

// The timing-line prefixes, spelt out here independently of the wrapper.
inline constexpr std::u16string_view kLoad = u"载入数据耗时：";
inline constexpr std::u16string_view kDetect = u"检测人脸耗时：";
inline constexpr std::u16string_view kAgeLine = u"检测年龄耗时：";
inline constexpr std::u16string_view kGenderLine = u"检测性别耗时：";
inline constexpr std::u16string_view kFeatureLine = u"提取特征耗时：";

inline std::u16string Line(std::u16string_view APrefix, uint32_t AMilliseconds)
{
    std::u16string lLine(APrefix);
    for (char lDigit : std::to_string(AMilliseconds)) {
        lLine.push_back(static_cast<char16_t>(lDigit));
    }
    return lLine;
}

// gtest prints UTF-16 lines poorly; compare them as UTF-8.
inline std::vector<std::string> Utf8(const std::vector<std::u16string> &ALines)
{
    std::vector<std::string> lResult;
    for (const std::u16string &lLine : ALines) {
        lResult.push_back(QString::fromStdU16String(lLine).toStdString());
    }
    return lResult;
}

// Names a table row in gtest's messages; bring it into a test file's namespace with a using-declaration.
template <typename TCase>
requires requires(const TCase &ACase)
{
    ACase.Name;
}
void PrintTo(const TCase &ACase, std::ostream *AStream)
{
    *AStream << ACase.Name;
}

inline IMG_RECT Rect(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom)
{
    return {ALeft, ATop, ARight, ABottom};
}

inline bool SameRect(const IMG_RECT &aA, const IMG_RECT &aB)
{
    return aA.left == aB.left && aA.top == aB.top && aA.right == aB.right && aA.bottom == aB.bottom;
}

// The faces most tests find: three boxes (one reaching past the picture, which must not be clipped) with three
// distinct orientation codes.
inline const std::vector<IMG_RECT> kThreeFaces = {Rect(1, 1, 3, 3), Rect(-2, 0, 2, 2), Rect(2, 1, 40, 30)};
inline const std::vector<int32_t> kThreeOrients = {FACE_ORIENT_0, FACE_ORIENT_90, FACE_ORIENT_180};

inline uint8_t Channel(int ARow, int AX, int AChannel)
{
    return static_cast<uint8_t>(ARow * 31 + AX * 7 + AChannel * 3 + 1);
}

// A small 24-bit picture with a distinct value in every byte: pixel (x, y) has blue, green, red =
// Channel(y, x, 0..2).
inline platform::Bitmap Picture(int AWidth = 4, int AHeight = 3)
{
    QImage lImage(AWidth, AHeight, QImage::Format_RGB888);
    for (int y = 0; y < AHeight; ++y) {
        for (int x = 0; x < AWidth; ++x) {
            lImage.setPixel(x, y, qRgb(Channel(y, x, 2), Channel(y, x, 1), Channel(y, x, 0)));
        }
    }
    platform::Bitmap lBitmap;
    lBitmap.SetImage(lImage);
    return lBitmap;
}

// Asserts that a library call saw Picture(AWidth, AHeight) as packed top-down B, G, R rows.
inline void ExpectPictureImage(const vd::ImageArgs &AImage, int AWidth = 4, int AHeight = 3)
{
    ASSERT_TRUE(AImage.present);
    EXPECT_EQ(AImage.format, static_cast<uint32_t>(IMG_PAF_RGB24_B8G8R8));
    EXPECT_EQ(AImage.width, AWidth);
    EXPECT_EQ(AImage.height, AHeight);
    EXPECT_EQ(AImage.pitches[0], AWidth * 3);
    ASSERT_EQ(AImage.pixels.size(), static_cast<size_t>(AWidth * AHeight * 3));
    for (int y = 0; y < AHeight; ++y) {
        for (int x = 0; x < AWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(AImage.pixels[(y * AWidth + x) * 3 + c], Channel(y, x, c)) << x << "," << y << "," << c;
            }
        }
    }
}

class AnalysisTest : public ::testing::Test {
protected:
    // Time moves only inside library calls, 100 ms per call, from just below the counter's wrap: the third
    // call of a test ends past the wrap, so every timed step is also a wrap test.
    static constexpr uint32_t kTickBase = 0xFFFFFF00u;
    static constexpr uint32_t kMsPerCall = 100;

    void SetUp() override
    {
        vd::Reset();
        platform::SetTickCountSource([] { return kTickBase + kMsPerCall * static_cast<uint32_t>(vd::Calls().size()); });
        FAnalyzer.SetWorkKBufferSize(256);
        FAnalyzer.SetEstimationBufferSize(256);
        FAnalyzer.SetOnLog([this](const std::u16string &ALine) { FLog.push_back(ALine); });
    }

    void TearDown() override { platform::SetTickCountSource({}); }

    // Starts the engines of the set and forgets their start-up calls, so that the log holds only what the
    // operation under test does.
    void StartEngines(unsigned AEngines)
    {
        if (AEngines & kDetection) {
            ASSERT_EQ(FAnalyzer.InitialFaceDetectionEngine(false), 0);
        }
        if (AEngines & kTracking) {
            ASSERT_EQ(FAnalyzer.InitialFaceTrackingEngine(false), 0);
        }
        if (AEngines & kRecognition) {
            ASSERT_EQ(FAnalyzer.InitialFaceRecognitionEngine(false), 0);
        }
        if (AEngines & kAge) {
            ASSERT_EQ(FAnalyzer.InitialFaceAgeEngine(false), 0);
        }
        if (AEngines & kGender) {
            ASSERT_EQ(FAnalyzer.InitialFaceGenderEngine(false), 0);
        }
        for (const vd::Call &lCall : vd::Calls()) {
            FHandles.push_back({lCall.fn, lCall.writtenHandle});
        }
        vd::ClearCalls();
    }

    // The handle the double gave the engine initialised with AInit (null when it was not started).
    MHandle HandleOf(Fn AInit) const
    {
        for (const auto &[lFn, lHandle] : FHandles) {
            if (lFn == AInit) {
                return lHandle;
            }
        }
        return nullptr;
    }

    std::vector<std::string> LogLines() const { return Utf8(FLog); }

    TFaceAnalyzer FAnalyzer;
    std::vector<std::u16string> FLog;
    std::vector<std::pair<Fn, MHandle>> FHandles;
};

// Responses written compactly in tables.
inline vd::Response Code(MRESULT ACode)
{
    vd::Response lResponse;
    lResponse.code = ACode;
    return lResponse;
}

inline vd::Response Raise()
{
    vd::Response lResponse;
    lResponse.raise = vd::Response::Fault();
    return lResponse;
}

inline vd::Response Faces(std::vector<IMG_RECT> AFaces, std::vector<int32_t> AOrients = {})
{
    vd::Response lResponse;
    lResponse.faces = std::move(AFaces);
    lResponse.orients = std::move(AOrients);
    lResponse.trackOrient = FACE_ORIENT_270;
    return lResponse;
}

inline vd::Response Values(std::vector<int32_t> AValues, MRESULT ACode = MERR_NONE)
{
    vd::Response lResponse;
    lResponse.code = ACode;
    lResponse.values = std::move(AValues);
    return lResponse;
}

inline vd::Response Feature(std::vector<uint8_t> ABytes)
{
    vd::Response lResponse;
    lResponse.feature = std::move(ABytes);
    return lResponse;
}

inline void ScriptAll(Fn AFn, const std::vector<vd::Response> &AResponses)
{
    for (const vd::Response &lResponse : AResponses) {
        vd::Script(AFn, lResponse);
    }
}

}  // namespace analysis_test
