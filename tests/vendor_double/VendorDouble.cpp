/*
 * Answers calls to the C functions of the face libraries from scripted data and records what each
 * call was given. An exported scripted function forwards to a shared helper or follows the same
 * path itself: take the next response, copy the arguments into a log entry, write the outputs if
 * the response allows it, then log and return or throw. Scripts, defaults, handed-out results and
 * the log sit in one process-wide state, so a test must clear it before it starts. The thread
 * setting stands apart: it is kept per thread and is neither scripted nor logged as a call.
 */
#include "VendorDouble.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace vendor_double {
namespace {

// What the double hands out for one function: it lives until the function's next call.
struct LiveResult {
    // Backs the pointers in `detection` and `tracking`, so a change to either vector must be
    // followed by refilling the record that points into it.
    std::vector<IMG_RECT> rects;
    std::vector<int32_t> values;  // detection orientations, ages or genders
    std::vector<uint8_t> feature;
    uint8_t emptyFeature = 0;  // a non-null address for a feature of no bytes
    FaceDet_FACERES detection{};
    FaceTrk_FACERES tracking{};
};

// All that Reset() replaces. The three arrays are indexed by Index(fn), so each function has its
// own queue, default and result storage, and a call of one function leaves the results of the
// others alone.
struct State {
    std::array<std::deque<Response>, kFunctionCount> scripts;
    std::array<Response, kFunctionCount> defaults;
    std::array<LiveResult, kFunctionCount> live;
    std::vector<Call> calls;
    // Counts handles across all the engines, so a detection handle and an age handle differ too.
    // It starts again at 0 after Reset(), and handle values then repeat.
    uintptr_t handlesIssued = 0;
};

State &TheState()
{
    // Built on first use, so it exists even if a library function is called during static
    // initialisation. Access is not locked: tests that call from several threads have to serialise
    // the calls themselves.
    static State sState;
    return sState;
}

// Relies on Fn's enumerators counting up from 0 without gaps and on kFunctionCount matching their
// number. An enumerator added without raising that constant would index past the arrays.
size_t Index(Fn aFn)
{
    return static_cast<size_t>(aFn);
}

// Takes one response from the function's queue, or a copy of its default. It returns by value
// because the queue entry is gone after the pop, while the caller still needs the response to
// write outputs and finish the call.
Response NextResponse(Fn aFn)
{
    State &lState = TheState();
    auto &lQueue = lState.scripts[Index(aFn)];
    if (lQueue.empty())
        return lState.defaults[Index(aFn)];
    // A scripted response serves one call only and can be moved out; the default above is copied
    // because it has to serve later calls as well.
    Response lResponse = std::move(lQueue.front());
    lQueue.pop_front();
    return lResponse;
}

// A call succeeds with code 0 and no exception; only then are its outputs written, unless asked otherwise.
bool WritesOutput(const Response &aResponse)
{
    return (aResponse.code == MERR_NONE && !aResponse.raise) || aResponse.writeOutputOnFailure;
}

// Logs the call and returns its response's code, after throwing its exception if it has one.
MRESULT Finish(Call aCall, const Response &aResponse)
{
    // The entry goes in before any throw, so a test that catches the exception still finds the
    // call. Callers write their outputs before coming here, which lets a throwing response with
    // `writeOutputOnFailure` deliver them first.
    TheState().calls.push_back(std::move(aCall));
    if (aResponse.raise)
        std::rethrow_exception(aResponse.raise);
    return aResponse.code;
}

// Each thread starts at 0 and sees only its own setting. Reset() does not touch it, so a test that
// changes it has to put it back itself.
thread_local int32_t tThreads = 0;

// Starts a log entry with what all functions share. The thread setting is read here, at the time
// of the call, so a later FaceEngine_SetThreads does not alter the entry.
Call NewCall(Fn aFn)
{
    Call lCall;
    lCall.fn = aFn;
    lCall.name = Name(aFn);
    lCall.threads = tThreads;
    return lCall;
}

// Copies the descriptor and its pixels, so a test can inspect them after the caller has freed the
// picture. A null descriptor gives `present` false and default fields.
ImageArgs CopyImage(const IMG_OFFSCREEN *aImage)
{
    ImageArgs lArgs;
    if (aImage == nullptr)
        return lArgs;
    lArgs.present = true;
    lArgs.format = aImage->u32PixelArrayFormat;
    lArgs.width = aImage->i32Width;
    lArgs.height = aImage->i32Height;
    for (size_t i = 0; i < 4; ++i) {
        // Only the addresses are kept here. After the call they are good for comparing with what
        // the test passed, not for reading.
        lArgs.planes[i] = aImage->ppu8Plane[i];
        lArgs.pitches[i] = aImage->pi32Pitch[i];
    }
    // Without a plane, a positive size and a positive pitch there is no byte range to read, so
    // `pixels` stays empty while the odd values themselves remain in the log.
    if (aImage->ppu8Plane[0] != nullptr && aImage->i32Width > 0 && aImage->i32Height > 0 && aImage->pi32Pitch[0] > 0) {
        // The last row counts without its padding, since a buffer may end right after its last
        // pixel. With 2 x 2 pixels and a pitch of 8 this is 1 * 8 + 2 * 3 = 14 bytes, not 16.
        // Three bytes per pixel are assumed whatever `format` says.
        const size_t lSize = static_cast<size_t>(aImage->i32Height - 1) * static_cast<size_t>(aImage->pi32Pitch[0]) +
                             static_cast<size_t>(aImage->i32Width) * 3;
        lArgs.pixels.assign(aImage->ppu8Plane[0], aImage->ppu8Plane[0] + lSize);
    }
    return lArgs;
}

template <typename T> std::vector<T> CopyArray(const T *aArray, int32_t aCount)
{
    // A negative count must not reach the vector's range constructor. The callers log the raw
    // pointer and count separately, so a test can still tell a null array from an empty one.
    if (aArray == nullptr || aCount <= 0)
        return {};
    return std::vector<T>(aArray, aArray + aCount);
}

// Shared by the five initialisations. Those without orientation, scale and face limit leave the
// last three parameters out, and the log then shows 0 for them. The block is logged by address and
// size only; nothing is read from or written to it.
MRESULT Initialise(Fn aFn, MPVoid aBlock, int32_t aSize, MHandle *aHandle, int32_t aOrientPriority = 0,
                   int32_t aScale = 0, int32_t aMaxFaces = 0)
{
    const Response lResponse = NextResponse(aFn);
    Call lCall = NewCall(aFn);
    lCall.block = aBlock;
    lCall.blockSize = aSize;
    lCall.handleAddressNull = aHandle == nullptr;
    lCall.orientPriority = aOrientPriority;
    lCall.scale = aScale;
    lCall.maxFaces = aMaxFaces;
    if (WritesOutput(lResponse) && aHandle != nullptr) {
        // Distinct, non-null and never dereferenced.
        *aHandle = reinterpret_cast<MHandle>(0x10000 + 0x100 * ++TheState().handlesIssued);
        // Stays null when no handle was written, so the log tells which initialisations handed one
        // out. The first handle after Reset() is 0x10100, the second 0x10200.
        lCall.writtenHandle = *aHandle;
    }
    return Finish(std::move(lCall), lResponse);
}

// Logs the handle without checking that it was issued or is still open; pairing initialisations
// with releases is left to the test, which can compare `writtenHandle` with `handle`.
MRESULT Release(Fn aFn, MHandle aHandle)
{
    const Response lResponse = NextResponse(aFn);
    Call lCall = NewCall(aFn);
    lCall.handle = aHandle;
    return Finish(std::move(lCall), lResponse);
}

// The scripted count wins even when it disagrees with the array: two faces with a count of -1
// report -1. The array is not resized to fit, so code under test that trusts a larger count would
// read past its end.
int32_t CountOf(const Response &aResponse, size_t aActual)
{
    return aResponse.count.value_or(static_cast<int32_t>(aActual));
}

// Copies the scripted faces into the function's live slot and points the caller at the record
// there. A call that writes no output leaves both the slot and the caller's pointer as they were.
MRESULT DetectFaces(Fn aFn, MHandle aHandle, const IMG_OFFSCREEN *aImage, LPFaceDet_FACERES *aResult)
{
    const Response lResponse = NextResponse(aFn);
    Call lCall = NewCall(aFn);
    lCall.handle = aHandle;
    lCall.image = CopyImage(aImage);
    lCall.outputNull = aResult == nullptr;
    if (WritesOutput(lResponse) && aResult != nullptr) {
        LiveResult &lLive = TheState().live[Index(aFn)];
        lLive.rects = lResponse.faces;
        lLive.values = lResponse.orients;
        // Makes the orientations match the faces one to one: two faces with one code get
        // FACE_ORIENT_0 for the second, and surplus codes are cut off.
        lLive.values.resize(lLive.rects.size(), FACE_ORIENT_0);
        // Must come after the resize, which may move the vector's storage and leave an earlier
        // pointer dangling.
        lLive.detection = {lLive.rects.data(), CountOf(lResponse, lLive.rects.size()), lLive.values.data()};
        *aResult = &lLive.detection;
    }
    return Finish(std::move(lCall), lResponse);
}

// Works like DetectFaces, except that the frame has one orientation, stored by value in the
// record, so no second array is needed.
MRESULT TrackFaces(Fn aFn, MHandle aHandle, const IMG_OFFSCREEN *aImage, LPFaceTrk_FACERES *aResult)
{
    const Response lResponse = NextResponse(aFn);
    Call lCall = NewCall(aFn);
    lCall.handle = aHandle;
    lCall.image = CopyImage(aImage);
    lCall.outputNull = aResult == nullptr;
    if (WritesOutput(lResponse) && aResult != nullptr) {
        LiveResult &lLive = TheState().live[Index(aFn)];
        lLive.rects = lResponse.faces;
        lLive.tracking = {lLive.rects.data(), CountOf(lResponse, lLive.rects.size()), lResponse.trackOrient};
        *aResult = &lLive.tracking;
    }
    return Finish(std::move(lCall), lResponse);
}

// Age and gender share one shape: an input of rects and orientations, a result of one value per face.
template <typename Input, typename Result>
MRESULT Estimate(Fn aFn, MHandle aHandle, const IMG_OFFSCREEN *aImage, const Input *aInput, Result *aResult,
                 int32_t *Result::*aValuesField)
{
    // `Result::*aValuesField` names the array member to fill, because the age and gender results
    // call it differently.
    const Response lResponse = NextResponse(aFn);
    Call lCall = NewCall(aFn);
    lCall.handle = aHandle;
    lCall.image = CopyImage(aImage);
    lCall.faceListPresent = aInput != nullptr;
    if (aInput != nullptr) {
        lCall.faceNumber = aInput->lFaceNumber;
        lCall.rectArray = aInput->pFaceRectArray;
        lCall.orientArray = aInput->pFaceOrientArray;
        // The arrays are copied as well as their addresses, so a test can check the contents after
        // the caller's buffers are gone and also that the very same buffers were passed on.
        lCall.rects = CopyArray(aInput->pFaceRectArray, aInput->lFaceNumber);
        lCall.orients = CopyArray(aInput->pFaceOrientArray, aInput->lFaceNumber);
    }
    lCall.outputNull = aResult == nullptr;
    if (WritesOutput(lResponse) && aResult != nullptr) {
        LiveResult &lLive = TheState().live[Index(aFn)];
        lLive.values = lResponse.values;
        // Here the caller owns the result record and only the array belongs to the double. The
        // number of values comes from the script, not from the faces passed in, so a test can
        // provoke a mismatch.
        aResult->*aValuesField = lLive.values.data();
        aResult->lFaceNumber = CountOf(lResponse, lLive.values.size());
    }
    return Finish(std::move(lCall), lResponse);
}

}  // namespace

const char *Name(Fn aFn)
{
    // The order has to follow Fn's, as the lookup is by position. A surplus name fails to compile,
    // but a missing one leaves a null at the end, which NewCall would then turn into a
    // std::string.
    static constexpr std::array<const char *, kFunctionCount> kNames = {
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
    return kNames[Index(aFn)];
}

// Also drops the live results, so pointers handed out earlier must not be used afterwards.
void Reset()
{
    TheState() = State{};
}

// Responses queue per function, so scripts for different functions can be added in any order.
void Script(Fn aFn, Response aResponse)
{
    TheState().scripts[Index(aFn)].push_back(std::move(aResponse));
}

// Replaces the earlier default and applies until Reset(), so a default with `raise` set throws on
// each unscripted call.
void SetDefault(Fn aFn, Response aResponse)
{
    TheState().defaults[Index(aFn)] = std::move(aResponse);
}

// A live view, not a snapshot: it grows with later calls, and a reference to one of its entries
// may dangle once another call is logged.
const std::vector<Call> &Calls()
{
    return TheState().calls;
}

std::vector<Fn> CallSequence()
{
    std::vector<Fn> lSequence;
    for (const Call &lCall : TheState().calls)
        lSequence.push_back(lCall.fn);
    return lSequence;
}

// Returns copies, which outlast ClearCalls() and Reset(); the raw pointers inside them still refer
// to the caller's memory.
std::vector<Call> CallsOf(Fn aFn)
{
    std::vector<Call> lCalls;
    std::copy_if(TheState().calls.begin(), TheState().calls.end(), std::back_inserter(lCalls),
                 [aFn](const Call &aCall) { return aCall.fn == aFn; });
    return lCalls;
}

// Handle numbering goes on and live results stay valid, so a test can set up engines, clear the
// log and then check only the calls that follow.
void ClearCalls()
{
    TheState().calls.clear();
}

}  // namespace vendor_double

using vendor_double::Fn;

// The exported definitions carry the libraries' own names and signatures, so code calling the
// libraries links against them unchanged.
FACE_EXTERN_C MRESULT FaceDet_InitialFaceEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine,
                                                int32_t aIOrientPriority, int32_t aNScale, int32_t aNMaxFaceNum)
{
    return vendor_double::Initialise(Fn::FaceDet_InitialFaceEngine, aPMem, aMemSize, aPhEngine, aIOrientPriority,
                                     aNScale, aNMaxFaceNum);
}

FACE_EXTERN_C MRESULT FaceDet_UninitialFaceEngine(MHandle aHEngine)
{
    return vendor_double::Release(Fn::FaceDet_UninitialFaceEngine, aHEngine);
}

FACE_EXTERN_C MRESULT FaceDet_StillImageFaceDetection(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                      LPFaceDet_FACERES *pFaceRes)
{
    return vendor_double::DetectFaces(Fn::FaceDet_StillImageFaceDetection, aHEngine, pImgData, pFaceRes);
}

FACE_EXTERN_C MRESULT FaceTrk_InitialFaceEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine,
                                                int32_t aIOrientPriority, int32_t aNScale, int32_t aNMaxFaceNum)
{
    return vendor_double::Initialise(Fn::FaceTrk_InitialFaceEngine, aPMem, aMemSize, aPhEngine, aIOrientPriority,
                                     aNScale, aNMaxFaceNum);
}

FACE_EXTERN_C MRESULT FaceTrk_UninitialFaceEngine(MHandle aHEngine)
{
    return vendor_double::Release(Fn::FaceTrk_UninitialFaceEngine, aHEngine);
}

FACE_EXTERN_C MRESULT FaceTrk_FaceFeatureDetect(MHandle aHEngine, LPIMG_OFFSCREEN pImgData, LPFaceTrk_FACERES *pFaceRes)
{
    return vendor_double::TrackFaces(Fn::FaceTrk_FaceFeatureDetect, aHEngine, pImgData, pFaceRes);
}

FACE_EXTERN_C MRESULT FaceRec_InitialEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine)
{
    return vendor_double::Initialise(Fn::FaceRec_InitialEngine, aPMem, aMemSize, aPhEngine);
}

FACE_EXTERN_C MRESULT FaceRec_UninitialEngine(MHandle aHEngine)
{
    return vendor_double::Release(Fn::FaceRec_UninitialEngine, aHEngine);
}

FACE_EXTERN_C MRESULT FaceRec_ExtractFRFeature(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                               LPFaceRec_FACEINPUT aPFaceInput, LPFaceRec_FACEMODEL aPFaceModel)
{
    using namespace vendor_double;
    const Fn lFn = Fn::FaceRec_ExtractFRFeature;
    const Response lResponse = NextResponse(lFn);
    Call lCall = NewCall(lFn);
    lCall.handle = aHEngine;
    lCall.image = CopyImage(pImgData);
    // The record is copied whole, rectangle included, so the log does not depend on the caller's
    // variable.
    if (aPFaceInput != nullptr)
        lCall.faceInput = *aPFaceInput;
    lCall.outputNull = aPFaceModel == nullptr;
    if (WritesOutput(lResponse) && aPFaceModel != nullptr) {
        LiveResult &lLive = TheState().live[Index(lFn)];
        lLive.feature = lResponse.feature;
        // With no bytes, data() may return null, which would look like `nullFeaturePointer`. The
        // address of `emptyFeature` keeps the two cases apart: an empty feature is a non-null
        // pointer with size 0.
        aPFaceModel->pbFeature = lResponse.nullFeaturePointer ? nullptr
                                 : lLive.feature.empty()      ? &lLive.emptyFeature
                                                              : lLive.feature.data();
        aPFaceModel->lFeatureSize = CountOf(lResponse, lLive.feature.size());
    }
    return Finish(std::move(lCall), lResponse);
}

FACE_EXTERN_C MRESULT FaceRec_FacePairMatching(MHandle aHEngine, LPFaceRec_FACEMODEL aPFaceModel1,
                                               LPFaceRec_FACEMODEL aPFaceModel2, float *aPfSimilScore)
{
    using namespace vendor_double;
    const Fn lFn = Fn::FaceRec_FacePairMatching;
    const Response lResponse = NextResponse(lFn);
    Call lCall = NewCall(lFn);
    lCall.handle = aHEngine;
    if (aPFaceModel1 != nullptr) {
        lCall.model1 = *aPFaceModel1;
        // Copied separately because the record above holds only a pointer to the bytes, which may
        // be freed or overwritten after the call.
        lCall.model1Bytes = CopyArray(aPFaceModel1->pbFeature, aPFaceModel1->lFeatureSize);
    }
    if (aPFaceModel2 != nullptr) {
        lCall.model2 = *aPFaceModel2;
        lCall.model2Bytes = CopyArray(aPFaceModel2->pbFeature, aPFaceModel2->lFeatureSize);
    }
    lCall.outputNull = aPfSimilScore == nullptr;
    // The score goes straight into the caller's variable, so no live storage is involved.
    if (WritesOutput(lResponse) && aPfSimilScore != nullptr)
        *aPfSimilScore = lResponse.score;
    return Finish(std::move(lCall), lResponse);
}

FACE_EXTERN_C MRESULT AgeEst_InitAgeEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine)
{
    return vendor_double::Initialise(Fn::AgeEst_InitAgeEngine, aPMem, aMemSize, aPhEngine);
}

FACE_EXTERN_C MRESULT AgeEst_UninitAgeEngine(MHandle aHEngine)
{
    return vendor_double::Release(Fn::AgeEst_UninitAgeEngine, aHEngine);
}

FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_StaticImage(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                       LPAgeEst_AGEFACEINPUT aPFaceInput,
                                                       LPAgeEst_AGERESULT aPAgeResult)
{
    return vendor_double::Estimate(Fn::AgeEst_AgeEstimation_StaticImage, aHEngine, pImgData, aPFaceInput, aPAgeResult,
                                   &AgeEst_AGERESULT::pAgeResultArray);
}

// The preview and still-image variants are different Fn values, so each has its own script queue
// and its values do not overwrite the other's.
FACE_EXTERN_C MRESULT AgeEst_AgeEstimation_Preview(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                   LPAgeEst_AGEFACEINPUT aPFaceInput, LPAgeEst_AGERESULT aPAgeResult)
{
    return vendor_double::Estimate(Fn::AgeEst_AgeEstimation_Preview, aHEngine, pImgData, aPFaceInput, aPAgeResult,
                                   &AgeEst_AGERESULT::pAgeResultArray);
}

FACE_EXTERN_C MRESULT GenderEst_InitGenderEngine(MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine)
{
    return vendor_double::Initialise(Fn::GenderEst_InitGenderEngine, aPMem, aMemSize, aPhEngine);
}

FACE_EXTERN_C MRESULT GenderEst_UninitGenderEngine(MHandle aHEngine)
{
    return vendor_double::Release(Fn::GenderEst_UninitGenderEngine, aHEngine);
}

FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_StaticImage(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                             LPGenderEst_GENDERFACEINPUT aPFaceInput,
                                                             LPGenderEst_GENDERRESULT aPGenderResult)
{
    return vendor_double::Estimate(Fn::GenderEst_GenderEstimation_StaticImage, aHEngine, pImgData, aPFaceInput,
                                   aPGenderResult, &GenderEst_GENDERRESULT::pGenderResultArray);
}

FACE_EXTERN_C MRESULT GenderEst_GenderEstimation_Preview(MHandle aHEngine, LPIMG_OFFSCREEN pImgData,
                                                         LPGenderEst_GENDERFACEINPUT aPFaceInput,
                                                         LPGenderEst_GENDERRESULT aPGenderResult)
{
    return vendor_double::Estimate(Fn::GenderEst_GenderEstimation_Preview, aHEngine, pImgData, aPFaceInput,
                                   aPGenderResult, &GenderEst_GENDERRESULT::pGenderResultArray);
}

// The thread setting is kept, not logged: the wrapper sets and restores it around every operation, and each call
// records what was in force.
FACE_EXTERN_C MRESULT FaceEngine_SetThreads(int32_t aThreads)
{
    // Accepts 0 up to and including FACEENGINE_MOST_THREADS. A refused value leaves the earlier
    // setting in force.
    if (aThreads < 0 || aThreads > FACEENGINE_MOST_THREADS)
        return MERR_INVALID_PARAM;
    vendor_double::tThreads = aThreads;
    return MERR_NONE;
}

FACE_EXTERN_C int32_t FaceEngine_GetThreads(void)
{
    return vendor_double::tThreads;
}
