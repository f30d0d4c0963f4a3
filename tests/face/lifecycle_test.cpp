// The five engines' initialise/release pairs, the settings, logging and timing lines, against the vendor double.
#include "FaceAnalyzer.h"

#include "VendorDouble.h"
#include "TickCount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// The out-of-memory cases ask for blocks no allocator gives: the sanitizer's allocator must say so with a null
// pointer, as the general heap does, instead of stopping the program.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options()
{
    // AddressSanitizer calls this hook at start-up for its default options. With the null result
    // the analyzer gets the chance to raise std::bad_alloc itself, which
    // OutOfMemoryIsRaisedBeforeAnyLibraryCall waits for.
    return "allocator_may_return_null=1";
}
#endif

namespace {

using vendor_double::Fn;

// Shows the protected engine handles and the logging helpers.
class TInspectableAnalyzer : public TFaceAnalyzer {
public:
    using TFaceAnalyzer::DoLog;
    using TFaceAnalyzer::LogTiming;

    // The handle fields are protected in the base class. These readers also give the table below
    // something it can point to with a member pointer, so one test body can look at whichever
    // engine it runs for.
    MHandle DetectionHandle() const { return FFaceDetectionEngine; }
    MHandle TrackingHandle() const { return FFaceTrackingEngine; }
    MHandle RecognitionHandle() const { return FFaceRecognitionEngine; }
    MHandle AgeHandle() const { return FFaceAgeEngine; }
    MHandle GenderHandle() const { return FFaceGenderEngine; }
};

// One engine as the tests drive it.
struct TEngineCase {
    // Becomes the last part of the generated test name, so it must be unique in the table and hold
    // only letters, digits or underscores.
    const char *Name;
    int32_t (TFaceAnalyzer::*Initial)(bool);
    int32_t (TFaceAnalyzer::*UnInitial)();
    // Points into the derived test class, unlike the members around it, because the handles are
    // readable only there. All of them can be applied to the same TInspectableAnalyzer object.
    MHandle (TInspectableAnalyzer::*Handle)() const;
    // Not one setter per engine: detection, tracking and recognition share SetWorkKBufferSize,
    // while age and gender share SetEstimationBufferSize.
    void (TFaceAnalyzer::*SetBlockSize)(int64_t);
    Fn InitFn;
    Fn UninitFn;
    // The size expected when no setter was called, in bytes: 41943040 is 40 * 1024 * 1024 and
    // 31457280 is 30 * 1024 * 1024.
    int64_t DefaultBlockSize;
    // True for the engines whose initialise call also receives orientation, scale and face limit.
    // For the others the tests leave those recorded values unchecked.
    bool TakesDetectionSettings;
};

// A new engine needs one row here to run through every EngineLifecycleTest case.
// DestructionReleasesExactlyTheLiveEnginesInOrder also searches this table by InitFn, so no two
// rows may share that value.
const TEngineCase kEngines[] = {
    {"Detection", &TFaceAnalyzer::InitialFaceDetectionEngine, &TFaceAnalyzer::UnInitialFaceDetectionEngine,
     &TInspectableAnalyzer::DetectionHandle, &TFaceAnalyzer::SetWorkKBufferSize, Fn::FaceDet_InitialFaceEngine,
     Fn::FaceDet_UninitialFaceEngine, 41943040, true},
    {"Tracking", &TFaceAnalyzer::InitialFaceTrackingEngine, &TFaceAnalyzer::UnInitialFaceTrackingEngine,
     &TInspectableAnalyzer::TrackingHandle, &TFaceAnalyzer::SetWorkKBufferSize, Fn::FaceTrk_InitialFaceEngine,
     Fn::FaceTrk_UninitialFaceEngine, 41943040, true},
    {"Recognition", &TFaceAnalyzer::InitialFaceRecognitionEngine, &TFaceAnalyzer::UnInitialFaceRecognitionEngine,
     &TInspectableAnalyzer::RecognitionHandle, &TFaceAnalyzer::SetWorkKBufferSize, Fn::FaceRec_InitialEngine,
     Fn::FaceRec_UninitialEngine, 41943040, false},
    {"Age", &TFaceAnalyzer::InitialFaceAgeEngine, &TFaceAnalyzer::UnInitialFaceAgeEngine,
     &TInspectableAnalyzer::AgeHandle, &TFaceAnalyzer::SetEstimationBufferSize, Fn::AgeEst_InitAgeEngine,
     Fn::AgeEst_UninitAgeEngine, 31457280, false},
    {"Gender", &TFaceAnalyzer::InitialFaceGenderEngine, &TFaceAnalyzer::UnInitialFaceGenderEngine,
     &TInspectableAnalyzer::GenderHandle, &TFaceAnalyzer::SetEstimationBufferSize, Fn::GenderEst_InitGenderEngine,
     Fn::GenderEst_UninitGenderEngine, 31457280, false},
};

// Builds a scripted answer that differs from the default response only in its result code. A
// scripted answer serves one call: after it the double goes back to succeeding, which the retry
// tests depend on.
vendor_double::Response Code(MRESULT ACode)
{
    vendor_double::Response lResponse;
    lResponse.code = ACode;
    return lResponse;
}

// Runs each test once per row of kEngines. The helpers hide the member pointers, so a test body
// reads as if it dealt with a single engine.
class EngineLifecycleTest : public ::testing::TestWithParam<TEngineCase> {
protected:
    void SetUp() override { vendor_double::Reset(); }
    // FAnalyzer is a fixture member and is destroyed only after TearDown. If a test leaves its
    // engine live, the destructor's release call reaches the double after this reset, and the
    // SetUp of the next test wipes that record.
    void TearDown() override { vendor_double::Reset(); }

    int32_t Initial(bool ADeinitial) { return (FAnalyzer.*GetParam().Initial)(ADeinitial); }
    int32_t UnInitial() { return (FAnalyzer.*GetParam().UnInitial)(); }
    MHandle Handle() const { return (FAnalyzer.*GetParam().Handle)(); }
    void SetBlockSize(int64_t ASize) { (FAnalyzer.*GetParam().SetBlockSize)(ASize); }
    std::vector<vendor_double::Call> Inits() const { return vendor_double::CallsOf(GetParam().InitFn); }
    std::vector<vendor_double::Call> Uninits() const { return vendor_double::CallsOf(GetParam().UninitFn); }
    // Gives the engine a live state with a small block, then forgets the calls that made it.
    void MakeLive()
    {
        // A block of 64 bytes replaces the default of 30 or 40 MiB, which keeps the tests quick.
        // The setting stays at 64 afterwards until a test changes it. The ASSERT macros below
        // leave with a bare return, so this helper has to return void.
        SetBlockSize(64);
        ASSERT_EQ(Initial(false), 0);
        ASSERT_NE(Handle(), nullptr);
        // After this the first recorded call is the first one the test itself causes, so tests can
        // use index 0 and exact call counts.
        vendor_double::ClearCalls();
    }

    TInspectableAnalyzer FAnalyzer;
};

TEST_P(EngineLifecycleTest, InitialisationLendsABlockOfTheSettingsSize)
{
    const TEngineCase &lEngine = GetParam();
    // No size was set, so this allocates a block of the full default size.
    ASSERT_EQ(Initial(false), 0);
    const auto lCalls = vendor_double::Calls();
    // Exactly one call: an engine that is still empty is not released first.
    ASSERT_EQ(lCalls.size(), 1u);
    EXPECT_EQ(lCalls[0].fn, lEngine.InitFn);
    EXPECT_NE(lCalls[0].block, nullptr);
    EXPECT_EQ(lCalls[0].blockSize, lEngine.DefaultBlockSize);
    EXPECT_FALSE(lCalls[0].handleAddressNull);
    // The analyzer must keep the very handle the library wrote through the address it was given.
    EXPECT_EQ(Handle(), lCalls[0].writtenHandle);
    if (lEngine.TakesDetectionSettings) {
        EXPECT_EQ(lCalls[0].orientPriority, FaceDet_OPF_0_HIGHER_EXT);
        EXPECT_EQ(lCalls[0].scale, 16);
        EXPECT_EQ(lCalls[0].maxFaces, 10);
    }
}

TEST_P(EngineLifecycleTest, LiveEngineKeepsItsSettingsWithoutDeinitial)
{
    MakeLive();
    const MHandle lLive = Handle();
    // Every setting is changed while the engine is live. Initial(false) must still report success
    // without touching the library, so new settings wait until the engine is remade.
    SetBlockSize(128);
    FAnalyzer.SetMaxFace(3);
    FAnalyzer.SetScale(4);
    FAnalyzer.SetOrientPriority(FaceDet_OPF_90_ONLY);
    EXPECT_EQ(Initial(false), 0);
    EXPECT_TRUE(vendor_double::Calls().empty());
    EXPECT_EQ(Handle(), lLive);
}

TEST_P(EngineLifecycleTest, DeinitialRemakesTheEngineWithTheCurrentSettings)
{
    const TEngineCase &lEngine = GetParam();
    MakeLive();
    const MHandle lOld = Handle();
    SetBlockSize(128);
    FAnalyzer.SetMaxFace(3);
    FAnalyzer.SetScale(4);
    FAnalyzer.SetOrientPriority(FaceDet_OPF_90_ONLY);
    ASSERT_EQ(Initial(true), 0);
    const auto lCalls = vendor_double::Calls();
    // The order matters: the old engine is released before the new one is requested, so the two
    // never exist side by side. Index 0 below is therefore the release and index 1 the
    // initialisation.
    ASSERT_EQ(vendor_double::CallSequence(), (std::vector<Fn>{lEngine.UninitFn, lEngine.InitFn}));
    EXPECT_EQ(lCalls[0].handle, lOld);
    // The value set after MakeLive, not the 64 the old engine was made with.
    EXPECT_EQ(lCalls[1].blockSize, 128);
    EXPECT_NE(Handle(), lOld);
    EXPECT_EQ(Handle(), lCalls[1].writtenHandle);
    if (lEngine.TakesDetectionSettings) {
        EXPECT_EQ(lCalls[1].orientPriority, FaceDet_OPF_90_ONLY);
        EXPECT_EQ(lCalls[1].scale, 4);
        EXPECT_EQ(lCalls[1].maxFaces, 3);
    }
}

TEST_P(EngineLifecycleTest, ReleasingAnEmptyEngineMakesNoCall)
{
    // Nothing was initialised yet, so this counts as success and the library is not asked.
    EXPECT_EQ(UnInitial(), 0);
    EXPECT_TRUE(vendor_double::Calls().empty());
    MakeLive();
    const MHandle lLive = Handle();
    EXPECT_EQ(UnInitial(), 0);
    EXPECT_EQ(Handle(), nullptr);
    ASSERT_EQ(Uninits().size(), 1u);
    EXPECT_EQ(Uninits()[0].handle, lLive);
    EXPECT_EQ(UnInitial(), 0);  // the second release
    // Still the single release from above; the handle was cleared by it, so the second UnInitial
    // had nothing to pass on.
    EXPECT_EQ(vendor_double::Calls().size(), 1u);
}

TEST_P(EngineLifecycleTest, FailedInitialisationLeavesTheEngineEmptyAndRetryable)
{
    // Only the first attempt is refused. The second Initial(false) below meets the default answer
    // and succeeds.
    vendor_double::Script(GetParam().InitFn, Code(MERR_MODEL_UNAVAILABLE));
    SetBlockSize(64);
    EXPECT_EQ(Initial(false), MERR_MODEL_UNAVAILABLE);
    EXPECT_EQ(Handle(), nullptr);
    // The block was freed again (a leak otherwise); with the engine empty, a release calls nothing.
    EXPECT_EQ(UnInitial(), 0);
    EXPECT_EQ(Uninits().size(), 0u);
    EXPECT_EQ(Initial(false), 0);
    EXPECT_NE(Handle(), nullptr);
    // Both attempts reached the library, so the failure left nothing behind that would make the
    // retry look like an engine already live.
    EXPECT_EQ(Inits().size(), 2u);
}

TEST_P(EngineLifecycleTest, ThrowingInitialisationFreesTheBlockAndPassesTheException)
{
    vendor_double::Response lThrows = Code(MERR_INVALID_PARAM);
    // With raise set the double throws instead of returning, so the caller sees the exception and
    // not the result code.
    lThrows.raise = vendor_double::Response::Fault("init fault");
    vendor_double::Script(GetParam().InitFn, lThrows);
    SetBlockSize(64);
    EXPECT_THROW(Initial(false), vendor_double::VendorFault);
    EXPECT_EQ(Handle(), nullptr);  // the block is freed: the sanitizer build reports a leak otherwise
    // The exception must leave the analyzer usable: the scripted fault is spent and a plain retry
    // makes a live engine.
    EXPECT_EQ(Initial(false), 0);
}

TEST_P(EngineLifecycleTest, RefusedReleaseKeepsTheEngineLive)
{
    const TEngineCase &lEngine = GetParam();
    MakeLive();
    const MHandle lLive = Handle();
    // When the library refuses to release, it may still be using the block. The analyzer therefore
    // has to keep both handle and block and hand the library's code back to the caller.
    vendor_double::Script(lEngine.UninitFn, Code(MERR_BAD_STATE));
    EXPECT_EQ(UnInitial(), MERR_BAD_STATE);
    EXPECT_EQ(Handle(), lLive);

    // Initialising again with Deinitial returns the refusal and makes no new engine.
    vendor_double::Script(lEngine.UninitFn, Code(MERR_INVALID_PARAM));
    EXPECT_EQ(Initial(true), MERR_INVALID_PARAM);
    EXPECT_EQ(Handle(), lLive);
    // MakeLive cleared its own initialise call, so zero means the refused release stopped
    // Initial(true) before it asked for a new engine.
    EXPECT_EQ(Inits().size(), 0u);

    // A later release that succeeds frees the block kept so far (a leak otherwise).
    EXPECT_EQ(UnInitial(), 0);
    EXPECT_EQ(Handle(), nullptr);
    // Two refused attempts, one from UnInitial and one from inside Initial(true), plus the one
    // that succeeded.
    EXPECT_EQ(Uninits().size(), 3u);
}

TEST_P(EngineLifecycleTest, DeinitialWhoseNewEngineFailsEndsEmpty)
{
    const TEngineCase &lEngine = GetParam();
    MakeLive();
    // The old engine is already released when the new one is refused, so there is nothing to fall
    // back to and the handle must end null.
    vendor_double::Script(lEngine.InitFn, Code(MERR_NO_MEMORY));
    EXPECT_EQ(Initial(true), MERR_NO_MEMORY);
    EXPECT_EQ(Handle(), nullptr);
    EXPECT_EQ(vendor_double::CallSequence(), (std::vector<Fn>{lEngine.UninitFn, lEngine.InitFn}));
}

// Size settings of 0 or less obtain no block; the library gets the low 32 bits of the setting.
TEST_P(EngineLifecycleTest, SizeSettingsWithoutABlock)
{
    // Worked values: -1 has all bits set, so its low half is -1 again; -(2^32) + 5 keeps only 5;
    // INT64_MIN has just its top bit set, so its low half is 0.
    const struct {
        int64_t Setting;
        int32_t LibrarySees;
    } lCases[] = {{0, 0}, {-1, -1}, {-(int64_t{1} << 32) + 5, 5}, {INT64_MIN, 0}};
    for (const auto &lCase : lCases) {
        SCOPED_TRACE(lCase.Setting);
        vendor_double::Reset();
        // The refusal keeps the engine empty after each row. If a row left it live, Initial(false)
        // in the next one would return without a call and the count of 1 would fail.
        vendor_double::Script(GetParam().InitFn, Code(MERR_INVALID_PARAM));
        SetBlockSize(lCase.Setting);
        EXPECT_EQ(Initial(false), MERR_INVALID_PARAM);
        ASSERT_EQ(Inits().size(), 1u);
        EXPECT_EQ(Inits()[0].block, nullptr);
        EXPECT_EQ(Inits()[0].blockSize, lCase.LibrarySees);
        EXPECT_EQ(Handle(), nullptr);
    }
    // A library that accepts no block makes a live engine with nothing to free.
    EXPECT_EQ(Initial(false), 0);
    EXPECT_NE(Handle(), nullptr);
    EXPECT_EQ(UnInitial(), 0);
}

TEST_P(EngineLifecycleTest, OutOfMemoryIsRaisedBeforeAnyLibraryCall)
{
    // The block is requested before the library is called, so a failed allocation leaves no call
    // in the record and no engine to clean up.
    SetBlockSize(INT64_MAX);
    EXPECT_THROW(Initial(false), std::bad_alloc);
    EXPECT_TRUE(vendor_double::Calls().empty());
    EXPECT_EQ(Handle(), nullptr);

    // Also puts the size back to 64, without which this initialisation would run out of memory
    // too.
    MakeLive();
    SetBlockSize(INT64_MAX);
    EXPECT_THROW(Initial(true), std::bad_alloc);  // the old engine is gone, the new one never came
    // Only the release is on record: the allocation for the new engine failed before its
    // initialise call could be made.
    EXPECT_EQ(vendor_double::CallSequence(), (std::vector<Fn>{GetParam().UninitFn}));
    EXPECT_EQ(Handle(), nullptr);
}

// The generator replaces the default numeric suffix, so a failure names its engine, as in
// Engines/EngineLifecycleTest.ReleasingAnEmptyEngineMakesNoCall/Age.
INSTANTIATE_TEST_SUITE_P(Engines, EngineLifecycleTest, ::testing::ValuesIn(kEngines),
                         [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// For tests that need several engines at once or control over when the analyzer is destroyed; each
// one creates its own analyzer in the test body.
class AnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override { vendor_double::Reset(); }
    void TearDown() override
    {
        vendor_double::Reset();
        // The timing test installs a source that refers to one of its local variables, so it must
        // not stay in place once that test has ended.
        platform::SetTickCountSource({});
    }
};

TEST_F(AnalyzerTest, DefaultsAfterConstruction)
{
    TInspectableAnalyzer lAnalyzer;
    EXPECT_EQ(lAnalyzer.GetEstimationBufferSize(), 31457280);
    EXPECT_EQ(lAnalyzer.GetMaxFace(), 10);
    EXPECT_EQ(lAnalyzer.GetScale(), 16);
    EXPECT_EQ(lAnalyzer.GetWorkKBufferSize(), 41943040);
    EXPECT_FALSE(lAnalyzer.GetOnLog());
    EXPECT_EQ(lAnalyzer.GetOrientPriority(), FaceDet_OPF_0_HIGHER_EXT);
    EXPECT_EQ(lAnalyzer.DetectionHandle(), nullptr);
    EXPECT_EQ(lAnalyzer.TrackingHandle(), nullptr);
    EXPECT_EQ(lAnalyzer.RecognitionHandle(), nullptr);
    EXPECT_EQ(lAnalyzer.AgeHandle(), nullptr);
    EXPECT_EQ(lAnalyzer.GenderHandle(), nullptr);
    // Construction alone must not reach the library; engines come only from the Initial calls.
    EXPECT_TRUE(vendor_double::Calls().empty());
}

TEST_F(AnalyzerTest, SettingsAreStoredUncheckedAndReachTheLibrary)
{
    TFaceAnalyzer lAnalyzer;
    // Values outside any sensible range are chosen on purpose: the setters must neither clamp nor
    // reject them, and the library has to receive them as they are.
    lAnalyzer.SetMaxFace(-7);
    lAnalyzer.SetScale(1000);
    lAnalyzer.SetOrientPriority(200);
    // The two sizes differ so that the checks at the end can tell which setting each engine's
    // block came from.
    lAnalyzer.SetWorkKBufferSize(96);
    lAnalyzer.SetEstimationBufferSize(48);
    EXPECT_EQ(lAnalyzer.GetMaxFace(), -7);
    EXPECT_EQ(lAnalyzer.GetScale(), 1000);
    EXPECT_EQ(lAnalyzer.GetOrientPriority(), 200);
    EXPECT_TRUE(vendor_double::Calls().empty());  // no setter initialises anything

    lAnalyzer.InitialFaceTrackingEngine(false);
    lAnalyzer.InitialFaceAgeEngine(false);
    const auto lCalls = vendor_double::Calls();
    ASSERT_EQ(lCalls.size(), 2u);
    // As a signed byte 200 would turn into -56; the check makes sure the library gets 200.
    EXPECT_EQ(lCalls[0].orientPriority, 200);  // widened, not sign-extended
    EXPECT_EQ(lCalls[0].scale, 1000);
    EXPECT_EQ(lCalls[0].maxFaces, -7);
    EXPECT_EQ(lCalls[0].blockSize, 96);
    EXPECT_EQ(lCalls[1].blockSize, 48);
}

TEST_F(AnalyzerTest, DestructionReleasesExactlyTheLiveEnginesInOrder)
{
    // Inits is the order in which the engines are made, Releases the order expected from the
    // destructor. The release order is fixed: detection, tracking, recognition, age, gender. So in
    // the second case gender is made first but tracking is released first.
    const struct {
        const char *Name;
        std::vector<Fn> Inits;
        std::vector<Fn> Releases;
    } lCases[] = {
        {"all, in the window's order",
         {Fn::FaceTrk_InitialFaceEngine, Fn::FaceDet_InitialFaceEngine, Fn::FaceRec_InitialEngine,
          Fn::AgeEst_InitAgeEngine, Fn::GenderEst_InitGenderEngine},
         {Fn::FaceDet_UninitialFaceEngine, Fn::FaceTrk_UninitialFaceEngine, Fn::FaceRec_UninitialEngine,
          Fn::AgeEst_UninitAgeEngine, Fn::GenderEst_UninitGenderEngine}},
        {"gender and tracking",
         {Fn::GenderEst_InitGenderEngine, Fn::FaceTrk_InitialFaceEngine},
         {Fn::FaceTrk_UninitialFaceEngine, Fn::GenderEst_UninitGenderEngine}},
        {"recognition only", {Fn::FaceRec_InitialEngine}, {Fn::FaceRec_UninitialEngine}},
        {"none", {}, {}},
    };
    for (const auto &lCase : lCases) {
        SCOPED_TRACE(lCase.Name);
        vendor_double::Reset();
        {
            // The inner scope makes the destructor run before the check that follows it, while the
            // double still records.
            TFaceAnalyzer lAnalyzer;
            lAnalyzer.SetWorkKBufferSize(64);
            lAnalyzer.SetEstimationBufferSize(32);
            for (const Fn lInit : lCase.Inits) {
                const TEngineCase *lEngine = nullptr;
                for (const TEngineCase &lCandidate : kEngines) {
                    // Finds the table row of the engine to make. Each Fn listed in the cases above
                    // must have a row in kEngines, since the pointer is used below without a null
                    // check.
                    if (lCandidate.InitFn == lInit) {
                        lEngine = &lCandidate;
                    }
                }
                ASSERT_EQ((lAnalyzer.*lEngine->Initial)(false), 0);
            }
            ASSERT_EQ(vendor_double::CallSequence(), lCase.Inits);
            // Drops the initialise calls, so that what remains after the scope comes from the
            // destructor alone.
            vendor_double::ClearCalls();
        }
        EXPECT_EQ(vendor_double::CallSequence(), lCase.Releases);
    }
}

TEST_F(AnalyzerTest, DestructionLeavesARefusedEnginesBlockAllocated)
{
    const void *lBlock = nullptr;
    {
        TFaceAnalyzer lAnalyzer;
        lAnalyzer.SetWorkKBufferSize(64);
        ASSERT_EQ(lAnalyzer.InitialFaceDetectionEngine(false), 0);
        ASSERT_EQ(lAnalyzer.InitialFaceRecognitionEngine(false), 0);
        // The address has to be noted now: the record is cleared two lines below and the analyzer
        // gives no access to the block.
        lBlock = vendor_double::CallsOf(Fn::FaceDet_InitialFaceEngine).at(0).block;
        // The script must survive ClearCalls, which forgets recorded calls but not prepared
        // answers; the refusal is met later, in the destructor.
        vendor_double::Script(Fn::FaceDet_UninitialFaceEngine, Code(MERR_BAD_STATE));
        vendor_double::ClearCalls();
    }
    // The refusal does not stop the other releases.
    EXPECT_EQ(vendor_double::CallSequence(),
              (std::vector<Fn>{Fn::FaceDet_UninitialFaceEngine, Fn::FaceRec_UninitialEngine}));
    // The library still holds that engine, so its block was left allocated: freeing it here is the first release
    // (the sanitizer build reports a double free otherwise).
    std::free(const_cast<void *>(lBlock));
}

TEST_F(AnalyzerTest, DoLogReachesOnLogOnlyWhenAssigned)
{
    TInspectableAnalyzer lAnalyzer;
    lAnalyzer.DoLog(u"nobody listens");  // must not fail with no sink

    std::vector<std::u16string> lLines;
    lAnalyzer.SetOnLog([&lLines](const std::u16string &AMsg) { lLines.push_back(AMsg); });
    lAnalyzer.DoLog(u"检测人脸耗时：15");
    // Assigning nullptr empties the callback, after which logging is silent again, just as before
    // the first SetOnLog.
    lAnalyzer.SetOnLog(nullptr);
    lAnalyzer.DoLog(u"dropped");
    EXPECT_EQ(lLines, (std::vector<std::u16string>{u"检测人脸耗时：15"}));
}

// The counter is replaced for real: the start reading comes from GetTickCount, the end reading is taken by
// LogTiming itself.
TEST_F(AnalyzerTest, TimingLineIsThePrefixAndTheUnsigned32BitDifference)
{
    // The expected digits are End - Start modulo 2^32. For the wrapped row, 0x10 - 0xFFFFFFF0
    // gives 0x20, which is 32; a signed or 64-bit subtraction would give a negative number there.
    const struct {
        uint32_t Start;
        uint32_t End;
        std::u16string Digits;
    } lCases[] = {
        {1000, 1015, u"15"},
        {500, 500, u"0"},                   // shorter than a millisecond
        {0xFFFFFFF0u, 0x00000010u, u"32"},  // the counter wrapped during the step
        {0xFFFFFFFFu, 0, u"1"},
        {0, 0xFFFFFFFFu, u"4294967295"},
        {7, 107, u"100"},  // no sign, no leading zeros, no unit
    };
    TInspectableAnalyzer lAnalyzer;
    std::vector<std::u16string> lLines;
    lAnalyzer.SetOnLog([&lLines](const std::u16string &AMsg) { lLines.push_back(AMsg); });
    uint32_t lNow = 0;
    // The lambda reads lNow by reference, so changing that variable moves the clock for the test
    // and the analyzer alike.
    platform::SetTickCountSource([&lNow] { return lNow; });
    for (const auto &lCase : lCases) {
        lNow = lCase.Start;
        const uint32_t lStart = platform::GetTickCount();
        // Must be set between the two readings: LogTiming takes the end reading itself when it is
        // called.
        lNow = lCase.End;
        lAnalyzer.LogTiming(u"检测人脸耗时：", lStart);
    }
    // Has to be fatal, because the loop below uses the line number as an index into lCases.
    ASSERT_EQ(lLines.size(), std::size(lCases));
    for (size_t i = 0; i < lLines.size(); ++i) {
        EXPECT_EQ(lLines[i], u"检测人脸耗时：" + lCases[i].Digits) << "case " << i;
    }
}

}  // namespace
