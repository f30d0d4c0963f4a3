// The detection and tracking libraries through their C interface: initialisation and error codes, the
// working block, bad handles and descriptors, missing or damaged models.
#include "face_detection.h"
#include "face_tracking.h"
#include "support/PictureFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quorvex::engine::testing::OffscreenOf;

namespace {

// 8 << 20 is 8,388,608 bytes, which fits the int32_t size that the init functions take. The
// fixture and the model folder test both use it as a block that is large enough.
constexpr int32_t kBlockSize = 8 << 20;

// The two libraries behind one shape, so that every rule is checked on both.
struct Library {
    // Becomes part of the generated test names, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest requires.
    const char *name;
    // Arguments in order: block, block size, handle address, orientation priority, scale, largest
    // face count. The table stores the library functions directly, so a changed signature in
    // either library stops this file from compiling.
    MRESULT (*init)(MPVoid, int32_t, MHandle *, int32_t, int32_t, int32_t);
    MRESULT (*release)(MHandle);
    // Runs the library's detection; on success writes the face count and the address of the first rectangle.
    MRESULT (*run)(MHandle, LPIMG_OFFSCREEN, int32_t *aCount, const void **aRects, bool aNullResult);
};

// Adapts detection's own result type to the shared shape. The outputs are written only when the
// call succeeds and a result record came back, so a caller that presets the count to -1 can tell
// that nothing was delivered.
MRESULT RunDetection(MHandle aHandle, LPIMG_OFFSCREEN aImage, int32_t *aCount, const void **aRects, bool aNullResult)
{
    LPFaceDet_FACERES lRes = nullptr;
    // With aNullResult the library gets a null pointer in place of the address of lRes. That lets
    // the descriptor test reach the library's own argument check through the same adapter.
    const MRESULT lCode = FaceDet_StillImageFaceDetection(aHandle, aImage, aNullResult ? nullptr : &lRes);
    if (lCode == MERR_NONE && lRes) {
        *aCount = lRes->nFace;
        *aRects = lRes->rcFace;
    }
    return lCode;
}

// The tracking twin of RunDetection. It is a separate function because the two result records are
// different types, although the fields read here have the same names.
MRESULT RunTracking(MHandle aHandle, LPIMG_OFFSCREEN aImage, int32_t *aCount, const void **aRects, bool aNullResult)
{
    LPFaceTrk_FACERES lRes = nullptr;
    const MRESULT lCode = FaceTrk_FaceFeatureDetect(aHandle, aImage, aNullResult ? nullptr : &lRes);
    if (lCode == MERR_NONE && lRes) {
        *aCount = lRes->nFace;
        *aRects = lRes->rcFace;
    }
    return lCode;
}

// Each row follows the field order of Library. The parameterised suite and the model folder test
// both walk this table, so a row added here is covered by both.
const Library kLibraries[] = {
    {"detection", FaceDet_InitialFaceEngine, FaceDet_UninitialFaceEngine, RunDetection},
    {"tracking", FaceTrk_InitialFaceEngine, FaceTrk_UninitialFaceEngine, RunTracking},
};

// GoogleTest builds a new fixture for each test and library, so no block or engine carries over
// from one test to the next. GetParam() gives the library under test.
class FaceLibrary : public ::testing::TestWithParam<Library> {
protected:
    FaceLibrary() : FBlock(static_cast<size_t>(kBlockSize)) {}

    // Starts an engine on the fixture's block with settings that the argument test also treats as
    // valid. A function that returns a value cannot use ASSERT, so a failure is recorded and a
    // null handle may come back. The caller has to release the handle.
    MHandle Start(int32_t aPriority = FaceDet_OPF_0_ONLY, int32_t aScale = 16, int32_t aMaxFace = 10)
    {
        MHandle lHandle = nullptr;
        EXPECT_EQ(GetParam().init(FBlock.data(), kBlockSize, &lHandle, aPriority, aScale, aMaxFace), MERR_NONE);
        return lHandle;
    }

    // Must keep its size and address while an engine runs, since the engine is started on data()
    // and its results point into this memory.
    std::vector<unsigned char> FBlock;
};

}  // namespace

// Changes one argument at a time from a working set, so that each expected code can be traced to a
// single cause. Bad settings or a null handle address give MERR_INVALID_PARAM, while an unusable
// block gives MERR_NO_MEMORY.
TEST_P(FaceLibrary, InitialisationChecksItsArguments)
{
    // A real block of 1024 bytes, so the size passed for the "block too small" case is true and
    // not merely a small number given with the large block.
    std::vector<unsigned char> lSmall(1024);
    struct Case {
        const char *what;
        void *block;
        int32_t size;
        bool nullHandle;
        int32_t priority, scale, maxFace;
        MRESULT expected;
    } const lCases[] = {
        {"valid", FBlock.data(), kBlockSize, false, FaceDet_OPF_0_HIGHER_EXT, 16, 10, MERR_NONE},
        {"smallest scale and count", FBlock.data(), kBlockSize, false, FaceDet_OPF_90_ONLY, FACEDET_SCALE_MIN,
         FACEDET_MAXFACE_MIN, MERR_NONE},
        {"largest scale and count", FBlock.data(), kBlockSize, false, FaceDet_OPF_180_ONLY, FACEDET_SCALE_MAX,
         FACEDET_MAXFACE_MAX, MERR_NONE},
        {"null handle address", FBlock.data(), kBlockSize, true, FaceDet_OPF_0_ONLY, 16, 10, MERR_INVALID_PARAM},
        {"priority 0", FBlock.data(), kBlockSize, false, 0, 16, 10, MERR_INVALID_PARAM},
        {"priority 6", FBlock.data(), kBlockSize, false, 6, 16, 10, MERR_INVALID_PARAM},
        {"scale below range", FBlock.data(), kBlockSize, false, FaceDet_OPF_0_ONLY, FACEDET_SCALE_MIN - 1, 10,
         MERR_INVALID_PARAM},
        {"scale above range", FBlock.data(), kBlockSize, false, FaceDet_OPF_0_ONLY, FACEDET_SCALE_MAX + 1, 10,
         MERR_INVALID_PARAM},
        {"no faces", FBlock.data(), kBlockSize, false, FaceDet_OPF_0_ONLY, 16, 0, MERR_INVALID_PARAM},
        {"too many faces", FBlock.data(), kBlockSize, false, FaceDet_OPF_0_ONLY, 16, FACEDET_MAXFACE_MAX + 1,
         MERR_INVALID_PARAM},
        {"null block", nullptr, kBlockSize, false, FaceDet_OPF_0_ONLY, 16, 10, MERR_NO_MEMORY},
        {"size 0", FBlock.data(), 0, false, FaceDet_OPF_0_ONLY, 16, 10, MERR_NO_MEMORY},
        {"negative size", FBlock.data(), -5, false, FaceDet_OPF_0_ONLY, 16, 10, MERR_NO_MEMORY},
        {"block too small", lSmall.data(), static_cast<int32_t>(lSmall.size()), false, FaceDet_OPF_0_ONLY, 16, 10,
         MERR_NO_MEMORY},
    };
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(lCase.what);
        // Reset for each case, so that the null check after a failure cannot be met or broken by a
        // handle from an earlier case.
        MHandle lHandle = nullptr;
        EXPECT_EQ(GetParam().init(lCase.block, lCase.size, lCase.nullHandle ? nullptr : &lHandle, lCase.priority,
                                  lCase.scale, lCase.maxFace),
                  lCase.expected);
        // A successful start is released at once, because the following cases hand the same block
        // to init again.
        if (lCase.expected == MERR_NONE) {
            ASSERT_NE(lHandle, nullptr);
            EXPECT_EQ(GetParam().release(lHandle), MERR_NONE);
        } else {
            EXPECT_EQ(lHandle, nullptr);  // a failed initialisation leaves the handle untouched
        }
    }
}

// Covers four kinds of handle: null, a pointer that init never returned, a live engine and one
// already released. All but the live one must give MERR_BAD_STATE, both for running and for
// releasing.
TEST_P(FaceLibrary, UnknownHandlesAreBadState)
{
    // Its address is a valid, non-null pointer that is not an engine, so a null check alone would
    // not be enough to refuse it.
    int lNotAnEngine = 0;
    // A live engine exists while the foreign handles are tried, so they are refused even when
    // there is a real one to be found.
    MHandle lHandle = Start();
    ASSERT_NE(lHandle, nullptr);
    // The picture and its descriptor are well formed, which leaves the handle as the only reason
    // for a refusal.
    cv::Mat lPicture(64, 64, CV_8UC3, cv::Scalar::all(90));
    IMG_OFFSCREEN lImage = OffscreenOf(lPicture);
    int32_t lCount = -1;
    const void *lRects = nullptr;
    EXPECT_EQ(GetParam().run(nullptr, &lImage, &lCount, &lRects, false), MERR_BAD_STATE);
    EXPECT_EQ(GetParam().run(&lNotAnEngine, &lImage, &lCount, &lRects, false), MERR_BAD_STATE);
    EXPECT_EQ(GetParam().release(&lNotAnEngine), MERR_BAD_STATE);
    EXPECT_EQ(GetParam().release(nullptr), MERR_BAD_STATE);
    EXPECT_EQ(GetParam().release(lHandle), MERR_NONE);
    EXPECT_EQ(GetParam().run(lHandle, &lImage, &lCount, &lRects, false), MERR_BAD_STATE);  // released
    EXPECT_EQ(GetParam().release(lHandle), MERR_BAD_STATE);
}

TEST_P(FaceLibrary, MalformedDescriptorsAreRefused)
{
    MHandle lHandle = Start();
    // A row of 40 pixels takes 40 x 3 = 120 bytes, so the short pitch case gives 119. The absurd
    // width of 1 << 30 would need 3,221,225,472 bytes a row, more than an int32_t holds, so it
    // must be refused without relying on a wrapped product.
    cv::Mat lPicture(48, 40, CV_8UC3, cv::Scalar::all(90));
    struct Case {
        const char *what;
        void (*spoil)(IMG_OFFSCREEN &);
        bool nullImage;
        bool nullResult;
        MRESULT expected;
    } const lCases[] = {
        {"null descriptor", nullptr, true, false, MERR_INVALID_PARAM},
        {"null result address", nullptr, false, true, MERR_INVALID_PARAM},
        {"unknown pixel format", [](IMG_OFFSCREEN &i) { i.u32PixelArrayFormat = 0x601; }, false, false,
         MERR_UNSUPPORTED_IMAGE},
        {"zero width", [](IMG_OFFSCREEN &i) { i.i32Width = 0; }, false, false, MERR_INVALID_PARAM},
        {"negative height", [](IMG_OFFSCREEN &i) { i.i32Height = -48; }, false, false, MERR_INVALID_PARAM},
        {"absurd width", [](IMG_OFFSCREEN &i) { i.i32Width = 1 << 30; }, false, false, MERR_INVALID_PARAM},
        {"null plane", [](IMG_OFFSCREEN &i) { i.ppu8Plane[0] = nullptr; }, false, false, MERR_INVALID_PARAM},
        {"pitch below width x 3", [](IMG_OFFSCREEN &i) { i.pi32Pitch[0] = i.i32Width * 3 - 1; }, false, false,
         MERR_INVALID_PARAM},
        {"negative pitch", [](IMG_OFFSCREEN &i) { i.pi32Pitch[0] = -120; }, false, false, MERR_INVALID_PARAM},
    };
    for (const Case &lCase : lCases) {
        SCOPED_TRACE(lCase.what);
        // Built anew for each case because spoil changes it in place. A shared descriptor would
        // carry the zero width into the cases after it and hide what they test.
        IMG_OFFSCREEN lImage = OffscreenOf(lPicture);
        if (lCase.spoil)
            lCase.spoil(lImage);
        int32_t lCount = -1;
        const void *lRects = nullptr;
        EXPECT_EQ(GetParam().run(lHandle, lCase.nullImage ? nullptr : &lImage, &lCount, &lRects, lCase.nullResult),
                  lCase.expected);
    }
    // The engine still works afterwards; a picture without a face gives an empty result.
    IMG_OFFSCREEN lImage = OffscreenOf(lPicture);
    // Starts at -1, and the adapter writes it only when a result record came back. Reading 0 below
    // therefore shows that a picture without faces still yields a record, and not just a success
    // code.
    int32_t lCount = -1;
    const void *lRects = nullptr;
    EXPECT_EQ(GetParam().run(lHandle, &lImage, &lCount, &lRects, false), MERR_NONE);
    EXPECT_EQ(lCount, 0);
    EXPECT_EQ(GetParam().release(lHandle), MERR_NONE);
}

// Callers get pointers into the block they supplied, so the results need no separate release. The
// demo picture must yield at least one face, or there would be no rectangle address worth
// checking.
TEST_P(FaceLibrary, ResultsLiveInTheWorkingBlock)
{
    MHandle lHandle = Start();
    const cv::Mat lPicture = quorvex::engine::testing::ReadPicture(quorvex::engine::testing::DemoPicture(1));
    ASSERT_FALSE(lPicture.empty());
    IMG_OFFSCREEN lImage = OffscreenOf(lPicture);
    int32_t lCount = 0;
    const void *lRects = nullptr;
    ASSERT_EQ(GetParam().run(lHandle, &lImage, &lCount, &lRects, false), MERR_NONE);
    EXPECT_GT(lCount, 0);
    // The block is the half-open range from lBegin to lEnd, so an address equal to lEnd already
    // counts as outside.
    const auto *lBegin = FBlock.data(), *lEnd = FBlock.data() + FBlock.size();
    EXPECT_TRUE(lRects >= static_cast<const void *>(lBegin) && lRects < static_cast<const void *>(lEnd));
    EXPECT_EQ(GetParam().release(lHandle), MERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(Both, FaceLibrary, ::testing::ValuesIn(kLibraries),
                         [](const auto &aInfo) { return std::string(aInfo.param.name); });

// Missing or damaged weights: a clear code at initialisation, never a crash.
class ModelFolder : public ::testing::Test {
protected:
    // Points the libraries at an empty folder before any init call of the test. The process id in
    // the name keeps test processes that run at the same time out of each other's folder.
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("quorvex_models_" + std::to_string(::getpid()));
        fs::create_directories(FDir);
        ::setenv("QUORVEX_MODELS", FDir.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("QUORVEX_MODELS");
        fs::remove_all(FDir);
    }
    fs::path FDir;
};

// Works in two stages on the same folder: first with no files at all, then with intact manifests
// beside truncated weights. Both must give the same code and leave the handle null.
TEST_F(ModelFolder, MissingOrDamagedModelsMakeInitialisationFail)
{
    std::vector<unsigned char> lBlock(static_cast<size_t>(kBlockSize));
    const fs::path lSource = QUORVEX_MODEL_SOURCE_DIR;
    for (const Library &lLibrary : kLibraries) {
        SCOPED_TRACE(lLibrary.name);
        MHandle lHandle = nullptr;
        EXPECT_EQ(lLibrary.init(lBlock.data(), kBlockSize, &lHandle, FaceDet_OPF_0_ONLY, 16, 10),
                  MERR_MODEL_UNAVAILABLE);
        EXPECT_EQ(lHandle, nullptr);
    }
    // Manifests present, weight files cut short.
    for (const char *lModel : {"ssd_mobilenetv1_model", "tiny_face_detector_model"}) {
        // The manifest is a true copy, so the second round gets past the missing manifest and has
        // to fail on the weights.
        fs::copy_file(lSource / (std::string(lModel) + "-weights_manifest.json"),
                      FDir / (std::string(lModel) + "-weights_manifest.json"));
        // Writes five bytes. The temporary stream is destroyed at the end of the statement, which
        // flushes and closes the file before init reads it.
        std::ofstream(FDir / (std::string(lModel) + ".bin"), std::ios::binary) << "short";
    }
    for (const Library &lLibrary : kLibraries) {
        SCOPED_TRACE(lLibrary.name);
        MHandle lHandle = nullptr;
        EXPECT_EQ(lLibrary.init(lBlock.data(), kBlockSize, &lHandle, FaceDet_OPF_0_ONLY, 16, 10),
                  MERR_MODEL_UNAVAILABLE);
        EXPECT_EQ(lHandle, nullptr);
    }
}
