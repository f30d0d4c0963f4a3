// Lifecycle of the five engines, settings and logging of TFaceAnalyzer.
#include "FaceAnalyzer.h"

#include "TickCount.h"

#include <cstdlib>
#include <new>
#include <string>

// What differs between the five engines: their handle and block fields, the size setting their block takes,
// and the library's initialise and release calls.
struct TFaceAnalyzer::TEngineSlot {
    // Handle and Block refer to the analyzer's own fields, so a slot can be built afresh for each
    // call and still update them, even through a const TEngineSlot.
    MHandle &Handle;
    uint8_t *&Block;
    int64_t Size;
    // A std::function rather than a plain pointer, because detection and tracking need a lambda
    // that adds the analyzer's settings to the three common arguments.
    std::function<MRESULT(MPVoid, int32_t, MHandle *)> Initialise;
    MRESULT (*Release)(MHandle);
};

namespace {

// A block of ASize bytes from the general heap, or null for a size of 0 or less.
uint8_t *AllocateWorkBlock(int64_t ASize)
{
    if (ASize <= 0) {
        return nullptr;
    }
    auto *lBlock = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(ASize)));
    if (lBlock == nullptr) {
        // Thrown before InitialEngine assigns the slot's Block, so that field stays null and no
        // library call is made.
        throw std::bad_alloc();
    }
    return lBlock;
}

}  // namespace

TFaceAnalyzer::~TFaceAnalyzer()
{
    UnInitialFaceDetectionEngine();
    UnInitialFaceTrackingEngine();
    UnInitialFaceRecognitionEngine();
    UnInitialFaceAgeEngine();
    UnInitialFaceGenderEngine();
}

TFaceAnalyzer::TEngineSlot TFaceAnalyzer::DetectionSlot()
{
    // The lambda reads orientation priority, scale and face limit when it runs, so each
    // initialisation takes the settings current at that moment. It captures this, so a slot must
    // not outlive its analyzer.
    return {FFaceDetectionEngine, FpFaceDetectionBuf, FWorkKBufferSize,
            [this](MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine) {
                return FaceDet_InitialFaceEngine(aPMem, aMemSize, aPhEngine, static_cast<int32_t>(FOrientPriority),
                                                 FScale, FMaxFace);
            },
            FaceDet_UninitialFaceEngine};
}

TFaceAnalyzer::TEngineSlot TFaceAnalyzer::TrackingSlot()
{
    return {FFaceTrackingEngine, FpFaceTrackingBuf, FWorkKBufferSize,
            [this](MPVoid aPMem, int32_t aMemSize, MHandle *aPhEngine) {
                return FaceTrk_InitialFaceEngine(aPMem, aMemSize, aPhEngine, static_cast<int32_t>(FOrientPriority),
                                                 FScale, FMaxFace);
            },
            FaceTrk_UninitialFaceEngine};
}

TFaceAnalyzer::TEngineSlot TFaceAnalyzer::RecognitionSlot()
{
    return {FFaceRecognitionEngine, FpFaceRecognitionBuf, FWorkKBufferSize, FaceRec_InitialEngine,
            FaceRec_UninitialEngine};
}

TFaceAnalyzer::TEngineSlot TFaceAnalyzer::AgeSlot()
{
    // Age and gender share one size setting, but each engine gets a block of its own: with both
    // live at the default, 2 * 30 MiB are allocated.
    return {FFaceAgeEngine, FpFaceAgeBuf, FEstimationBufferSize, AgeEst_InitAgeEngine, AgeEst_UninitAgeEngine};
}

TFaceAnalyzer::TEngineSlot TFaceAnalyzer::GenderSlot()
{
    return {FFaceGenderEngine, FpFaceGenderBuf, FEstimationBufferSize, GenderEst_InitGenderEngine,
            GenderEst_UninitGenderEngine};
}

// The previous count is read in the initialiser list, before the body replaces it; the destructor
// depends on that order.
TFaceAnalyzer::TThreadsInForce::TThreadsInForce(int32_t AThreads) : FPrevious(FaceEngine_GetThreads())
{
    FaceEngine_SetThreads(AThreads);
}

TFaceAnalyzer::TThreadsInForce::~TThreadsInForce()
{
    FaceEngine_SetThreads(FPrevious);
}

int32_t TFaceAnalyzer::InitialEngine(const TEngineSlot &ASlot, bool Deinitial) const
{
    // Covers the release below as well as the initialisation, and restores the thread's count on
    // every way out, exceptions included.
    const TThreadsInForce lThreads(FThreads);
    if (ASlot.Handle != nullptr) {
        if (!Deinitial) {
            return 0;
        }
        // A refused release leaves the old handle and its block in place, so returning here keeps
        // that block from being overwritten.
        const int32_t lRet = UnInitialEngine(ASlot);
        if (lRet != 0) {
            return lRet;
        }
    }
    ASlot.Block = AllocateWorkBlock(ASlot.Size);
    MRESULT lRet;
    // An exception must not leave a block behind with a null handle: the next initialisation would
    // overwrite the pointer and lose the memory.
    try {
        // The library's size argument is 32 bits wide: it gets the low 32 bits of the setting.
        lRet = ASlot.Initialise(ASlot.Block, static_cast<int32_t>(ASlot.Size), &ASlot.Handle);
    } catch (...) {
        std::free(ASlot.Block);
        ASlot.Block = nullptr;
        throw;
    }
    if (lRet != 0) {
        std::free(ASlot.Block);
        ASlot.Block = nullptr;
    }
    return lRet;
}

int32_t TFaceAnalyzer::UnInitialEngine(const TEngineSlot &ASlot)
{
    int32_t lRet = 0;
    if (ASlot.Handle != nullptr) {
        // The handle is cleared only on code 0. After a refusal it stays set, so a later call can
        // try the release again.
        lRet = ASlot.Release(ASlot.Handle);
        if (lRet == 0) {
            ASlot.Handle = nullptr;
        }
    }
    // The block stays lent to the library as long as it holds the engine.
    if (ASlot.Handle == nullptr && ASlot.Block != nullptr) {
        std::free(ASlot.Block);
        ASlot.Block = nullptr;
    }
    return lRet;
}

int32_t TFaceAnalyzer::InitialFaceDetectionEngine(bool Deinitial)
{
    return InitialEngine(DetectionSlot(), Deinitial);
}
int32_t TFaceAnalyzer::UnInitialFaceDetectionEngine()
{
    return UnInitialEngine(DetectionSlot());
}
int32_t TFaceAnalyzer::InitialFaceTrackingEngine(bool Deinitial)
{
    return InitialEngine(TrackingSlot(), Deinitial);
}
int32_t TFaceAnalyzer::UnInitialFaceTrackingEngine()
{
    return UnInitialEngine(TrackingSlot());
}
int32_t TFaceAnalyzer::InitialFaceRecognitionEngine(bool Deinitial)
{
    return InitialEngine(RecognitionSlot(), Deinitial);
}
int32_t TFaceAnalyzer::UnInitialFaceRecognitionEngine()
{
    return UnInitialEngine(RecognitionSlot());
}
int32_t TFaceAnalyzer::InitialFaceAgeEngine(bool Deinitial)
{
    return InitialEngine(AgeSlot(), Deinitial);
}
int32_t TFaceAnalyzer::UnInitialFaceAgeEngine()
{
    return UnInitialEngine(AgeSlot());
}
int32_t TFaceAnalyzer::InitialFaceGenderEngine(bool Deinitial)
{
    return InitialEngine(GenderSlot(), Deinitial);
}
int32_t TFaceAnalyzer::UnInitialFaceGenderEngine()
{
    return UnInitialEngine(GenderSlot());
}

void TFaceAnalyzer::SetMaxFace(int32_t Value)
{
    // A live engine keeps the value it was created with; the new one reaches the library only
    // through an initialisation, which needs Deinitial true while the engine is live.
    FMaxFace = Value;
}
void TFaceAnalyzer::SetScale(int32_t Value)
{
    FScale = Value;
}

void TFaceAnalyzer::DoLog(const std::u16string &Msg)
{
    // Calling an empty std::function would throw std::bad_function_call.
    if (FOnLog) {
        FOnLog(Msg);
    }
}

void TFaceAnalyzer::LogTiming(std::u16string_view APrefix, uint32_t AStartTick)
{
    // For example, a start of 4294967290 and a current reading of 10 give 16 ms across the wrap.
    const uint32_t lElapsed = platform::GetTickCount() - AStartTick;
    std::u16string lLine(APrefix);
    // std::to_string yields only ASCII digits here, so widening each char gives the same character
    // in UTF-16.
    for (const char lDigit : std::to_string(lElapsed)) {
        lLine.push_back(static_cast<char16_t>(lDigit));
    }
    DoLog(lLine);
}
