#include "VendorDouble.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace vendor_double {
namespace {

// What the double hands out for one function: it lives until the function's next call.
struct LiveResult {
    std::vector<IMG_RECT> rects;
    std::vector<int32_t> values;  // detection orientations, ages or genders
    std::vector<uint8_t> feature;
    uint8_t emptyFeature = 0;  // a non-null address for a feature of no bytes
    FaceDet_FACERES detection{};
    FaceTrk_FACERES tracking{};
};

struct State {
    std::array<std::deque<Response>, kFunctionCount> scripts;
    std::array<Response, kFunctionCount> defaults;
    std::array<LiveResult, kFunctionCount> live;
    std::vector<Call> calls;
    uintptr_t handlesIssued = 0;
};

State &TheState()
{
    static State state;
    return state;
}

size_t Index(Fn fn)
{
    return static_cast<size_t>(fn);
}

Response NextResponse(Fn fn)
{
    State &state = TheState();
    auto &queue = state.scripts[Index(fn)];
    if (queue.empty())
        return state.defaults[Index(fn)];
    Response response = std::move(queue.front());
    queue.pop_front();
    return response;
}

// A call succeeds with code 0 and no exception; only then are its outputs written, unless asked otherwise.
bool WritesOutput(const Response &response)
{
    return (response.code == MERR_NONE && !response.raise) || response.writeOutputOnFailure;
}

// Logs the call and returns its response's code, after throwing its exception if it has one.
MRESULT Finish(Call call, const Response &response)
{
    TheState().calls.push_back(std::move(call));
    if (response.raise)
        std::rethrow_exception(response.raise);
    return response.code;
}

Call NewCall(Fn fn)
{
    Call call;
    call.fn = fn;
    call.name = Name(fn);
    return call;
}

ImageArgs CopyImage(const IMG_OFFSCREEN *image)
{
    ImageArgs args;
    if (image == nullptr)
        return args;
    args.present = true;
    args.format = image->u32PixelArrayFormat;
    args.width = image->i32Width;
    args.height = image->i32Height;
    for (size_t i = 0; i < 4; ++i) {
        args.planes[i] = image->ppu8Plane[i];
        args.pitches[i] = image->pi32Pitch[i];
    }
    if (image->ppu8Plane[0] != nullptr && image->i32Width > 0 && image->i32Height > 0 && image->pi32Pitch[0] > 0) {
        const size_t size = static_cast<size_t>(image->i32Height - 1) * static_cast<size_t>(image->pi32Pitch[0]) +
                            static_cast<size_t>(image->i32Width) * 3;
        args.pixels.assign(image->ppu8Plane[0], image->ppu8Plane[0] + size);
    }
    return args;
}

template <typename T> std::vector<T> CopyArray(const T *array, int32_t count)
{
    if (array == nullptr || count <= 0)
        return {};
    return std::vector<T>(array, array + count);
}

MRESULT Initialise(Fn fn, MPVoid block, int32_t size, MHandle *handle, int32_t orientPriority = 0, int32_t scale = 0,
                   int32_t maxFaces = 0)
{
    const Response response = NextResponse(fn);
    Call call = NewCall(fn);
    call.block = block;
    call.blockSize = size;
    call.handleAddressNull = handle == nullptr;
    call.orientPriority = orientPriority;
    call.scale = scale;
    call.maxFaces = maxFaces;
    if (WritesOutput(response) && handle != nullptr) {
        // Distinct, non-null and never dereferenced.
        *handle = reinterpret_cast<MHandle>(0x10000 + 0x100 * ++TheState().handlesIssued);
        call.writtenHandle = *handle;
    }
    return Finish(std::move(call), response);
}

MRESULT Release(Fn fn, MHandle handle)
{
    const Response response = NextResponse(fn);
    Call call = NewCall(fn);
    call.handle = handle;
    return Finish(std::move(call), response);
}

int32_t CountOf(const Response &response, size_t actual)
{
    return response.count.value_or(static_cast<int32_t>(actual));
}

MRESULT DetectFaces(Fn fn, MHandle handle, const IMG_OFFSCREEN *image, LPFaceDet_FACERES *result)
{
    const Response response = NextResponse(fn);
    Call call = NewCall(fn);
    call.handle = handle;
    call.image = CopyImage(image);
    call.outputNull = result == nullptr;
    if (WritesOutput(response) && result != nullptr) {
        LiveResult &live = TheState().live[Index(fn)];
        live.rects = response.faces;
        live.values = response.orients;
        live.values.resize(live.rects.size(), FACE_ORIENT_0);
        live.detection = {live.rects.data(), CountOf(response, live.rects.size()), live.values.data()};
        *result = &live.detection;
    }
    return Finish(std::move(call), response);
}

MRESULT TrackFaces(Fn fn, MHandle handle, const IMG_OFFSCREEN *image, LPFaceTrk_FACERES *result)
{
    const Response response = NextResponse(fn);
    Call call = NewCall(fn);
    call.handle = handle;
    call.image = CopyImage(image);
    call.outputNull = result == nullptr;
    if (WritesOutput(response) && result != nullptr) {
        LiveResult &live = TheState().live[Index(fn)];
        live.rects = response.faces;
        live.tracking = {live.rects.data(), CountOf(response, live.rects.size()), response.trackOrient};
        *result = &live.tracking;
    }
    return Finish(std::move(call), response);
}

// Age and gender share one shape: an input of rects and orientations, a result of one value per face.
template <typename Input, typename Result>
MRESULT Estimate(Fn fn, MHandle handle, const IMG_OFFSCREEN *image, const Input *input, Result *result,
                 int32_t *Result::*valuesField)
{
    const Response response = NextResponse(fn);
    Call call = NewCall(fn);
    call.handle = handle;
    call.image = CopyImage(image);
    call.faceListPresent = input != nullptr;
    if (input != nullptr) {
        call.faceNumber = input->lFaceNumber;
        call.rectArray = input->pFaceRectArray;
        call.orientArray = input->pFaceOrientArray;
        call.rects = CopyArray(input->pFaceRectArray, input->lFaceNumber);
        call.orients = CopyArray(input->pFaceOrientArray, input->lFaceNumber);
    }
    call.outputNull = result == nullptr;
    if (WritesOutput(response) && result != nullptr) {
        LiveResult &live = TheState().live[Index(fn)];
        live.values = response.values;
        result->*valuesField = live.values.data();
        result->lFaceNumber = CountOf(response, live.values.size());
    }
    return Finish(std::move(call), response);
}

}  // namespace

const char *Name(Fn fn)
{
    static constexpr std::array<const char *, kFunctionCount> names = {
        "FaceDet_InitialFaceEngine",
        "FaceDet_UninitialFaceEngine",
        "FaceDet_StillImageFaceDetection",
        "FaceTrk_InitialFaceEngine",
        "FaceTrk_UninitialFaceEngine",
        "FaceTrk_FaceFeatureDetect",
        "FaceRec_InitialEngine",
        "FaceRec_UninitialEngine",
        "FaceRec_ExtractFRFeature",
        "FaceRec_FacePairMatching",
        "AgeEst_InitAgeEngine",
        "AgeEst_UninitAgeEngine",
        "AgeEst_AgeEstimation_StaticImage",
        "AgeEst_AgeEstimation_Preview",
        "GenderEst_InitGenderEngine",
        "GenderEst_UninitGenderEngine",
        "GenderEst_GenderEstimation_StaticImage",
        "GenderEst_GenderEstimation_Preview",
    };
    return names[Index(fn)];
}

void Reset()
{
    TheState() = State{};
}

void Script(Fn fn, Response response)
{
    TheState().scripts[Index(fn)].push_back(std::move(response));
}

void SetDefault(Fn fn, Response response)
{
    TheState().defaults[Index(fn)] = std::move(response);
}

const std::vector<Call> &Calls()
{
    return TheState().calls;
}

std::vector<Fn> CallSequence()
{
    std::vector<Fn> sequence;
    for (const Call &call : TheState().calls)
        sequence.push_back(call.fn);
    return sequence;
}

std::vector<Call> CallsOf(Fn fn)
{
    std::vector<Call> calls;
    std::copy_if(TheState().calls.begin(), TheState().calls.end(), std::back_inserter(calls),
                 [fn](const Call &call) { return call.fn == fn; });
    return calls;
}

void ClearCalls()
{
    TheState().calls.clear();
}

}  // namespace vendor_double

using vendor_double::Fn;

FACE_EXTERN_C MRESULT FaceDet_InitialFaceEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine,
                                                int32_t iOrientPriority, int32_t nScale, int32_t nMaxFaceNum)
{
    return vendor_double::Initialise(Fn::FaceDet_InitialFaceEngine, pMem, lMemSize, phEngine, iOrientPriority, nScale,
                                     nMaxFaceNum);
}

FACE_EXTERN_C MRESULT FaceDet_UninitialFaceEngine(MHandle hEngine)
{
    return vendor_double::Release(Fn::FaceDet_UninitialFaceEngine, hEngine);
}

FACE_EXTERN_C MRESULT FaceDet_StillImageFaceDetection(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                      LPFaceDet_FACERES *pFaceRes)
{
    return vendor_double::DetectFaces(Fn::FaceDet_StillImageFaceDetection, hEngine, pImgData, pFaceRes);
}

FACE_EXTERN_C MRESULT FaceTrk_InitialFaceEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine,
                                                int32_t iOrientPriority, int32_t nScale, int32_t nMaxFaceNum)
{
    return vendor_double::Initialise(Fn::FaceTrk_InitialFaceEngine, pMem, lMemSize, phEngine, iOrientPriority, nScale,
                                     nMaxFaceNum);
}

FACE_EXTERN_C MRESULT FaceTrk_UninitialFaceEngine(MHandle hEngine)
{
    return vendor_double::Release(Fn::FaceTrk_UninitialFaceEngine, hEngine);
}

FACE_EXTERN_C MRESULT FaceTrk_FaceFeatureDetect(MHandle hEngine, LPIMG_OFFSCREEN pImgData, LPFaceTrk_FACERES *pFaceRes)
{
    return vendor_double::TrackFaces(Fn::FaceTrk_FaceFeatureDetect, hEngine, pImgData, pFaceRes);
}

FACE_EXTERN_C MRESULT FaceRec_InitialEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine)
{
    return vendor_double::Initialise(Fn::FaceRec_InitialEngine, pMem, lMemSize, phEngine);
}

FACE_EXTERN_C MRESULT FaceRec_UninitialEngine(MHandle hEngine)
{
    return vendor_double::Release(Fn::FaceRec_UninitialEngine, hEngine);
}

FACE_EXTERN_C MRESULT FaceRec_ExtractFRFeature(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                               LPFaceRec_FACEINPUT pFaceInput, LPFaceRec_FACEMODEL pFaceModel)
{
    using namespace vendor_double;
    const Fn fn = Fn::FaceRec_ExtractFRFeature;
    const Response response = NextResponse(fn);
    Call call = NewCall(fn);
    call.handle = hEngine;
    call.image = CopyImage(pImgData);
    if (pFaceInput != nullptr)
        call.faceInput = *pFaceInput;
    call.outputNull = pFaceModel == nullptr;
    if (WritesOutput(response) && pFaceModel != nullptr) {
        LiveResult &live = TheState().live[Index(fn)];
        live.feature = response.feature;
        pFaceModel->pbFeature = response.nullFeaturePointer ? nullptr
                                : live.feature.empty()      ? &live.emptyFeature
                                                            : live.feature.data();
        pFaceModel->lFeatureSize = CountOf(response, live.feature.size());
    }
    return Finish(std::move(call), response);
}

FACE_EXTERN_C MRESULT FaceRec_FacePairMatching(MHandle hEngine, LPFaceRec_FACEMODEL pFaceModel1,
                                               LPFaceRec_FACEMODEL pFaceModel2, float *pfSimilScore)
{
    using namespace vendor_double;
    const Fn fn = Fn::FaceRec_FacePairMatching;
    const Response response = NextResponse(fn);
    Call call = NewCall(fn);
    call.handle = hEngine;
    if (pFaceModel1 != nullptr) {
        call.model1 = *pFaceModel1;
        call.model1Bytes = CopyArray(pFaceModel1->pbFeature, pFaceModel1->lFeatureSize);
    }
    if (pFaceModel2 != nullptr) {
        call.model2 = *pFaceModel2;
        call.model2Bytes = CopyArray(pFaceModel2->pbFeature, pFaceModel2->lFeatureSize);
    }
    call.outputNull = pfSimilScore == nullptr;
    if (WritesOutput(response) && pfSimilScore != nullptr)
        *pfSimilScore = response.score;
    return Finish(std::move(call), response);
}

FACE_EXTERN_C MRESULT AgeEst_InitAgeEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine)
{
    return vendor_double::Initialise(Fn::AgeEst_InitAgeEngine, pMem, lMemSize, phEngine);
}

FACE_EXTERN_C MRESULT AgeEst_UninitAgeEngine(MHandle hEngine)
{
    return vendor_double::Release(Fn::AgeEst_UninitAgeEngine, hEngine);
}

FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_StaticImage(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                       LPAgeEst_AGEFACEINPUT pFaceInput, LPAgeEst_AGERESULT pAgeResult)
{
    return vendor_double::Estimate(Fn::AgeEst_AgeEstimation_StaticImage, hEngine, pImgData, pFaceInput, pAgeResult,
                                   &AgeEst_AGERESULT::pAgeResultArray);
}

FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_Preview(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                   LPAgeEst_AGEFACEINPUT pFaceInput, LPAgeEst_AGERESULT pAgeResult)
{
    return vendor_double::Estimate(Fn::AgeEst_AgeEstimation_Preview, hEngine, pImgData, pFaceInput, pAgeResult,
                                   &AgeEst_AGERESULT::pAgeResultArray);
}

FACE_EXTERN_C MRESULT GenderEst_InitGenderEngine(MPVoid pMem, int32_t lMemSize, MHandle *phEngine)
{
    return vendor_double::Initialise(Fn::GenderEst_InitGenderEngine, pMem, lMemSize, phEngine);
}

FACE_EXTERN_C MRESULT GenderEst_UninitGenderEngine(MHandle hEngine)
{
    return vendor_double::Release(Fn::GenderEst_UninitGenderEngine, hEngine);
}

FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_StaticImage(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                             LPGenderEst_GENDERFACEINPUT pFaceInput,
                                                             LPGenderEst_GENDERRESULT pGenderResult)
{
    return vendor_double::Estimate(Fn::GenderEst_GenderEstimation_StaticImage, hEngine, pImgData, pFaceInput,
                                   pGenderResult, &GenderEst_GENDERRESULT::pGenderResultArray);
}

FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_Preview(MHandle hEngine, LPIMG_OFFSCREEN pImgData,
                                                         LPGenderEst_GENDERFACEINPUT pFaceInput,
                                                         LPGenderEst_GENDERRESULT pGenderResult)
{
    return vendor_double::Estimate(Fn::GenderEst_GenderEstimation_Preview, hEngine, pImgData, pFaceInput, pGenderResult,
                                   &GenderEst_GENDERRESULT::pGenderResultArray);
}
