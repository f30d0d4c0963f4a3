// A scriptable stand-in for the five face-analysis libraries, linked only into the wrapper's tests.
//
// Each of the 18 library functions takes its answer from a queue of scripted responses (front first) and, when
// the queue is empty, from its default response. Every call, successful, failing or throwing, is appended to one
// ordered log with copies of its arguments, so a test can assert exactly which calls an operation made, in which
// order, with what. Results handed out (face lists, estimates, feature bytes) live in the double until the next
// call of the same function or Reset(), as the libraries' working-block results do.
#pragma once

#include "age_estimation.h"
#include "engine_threads.h"
#include "face_detection.h"
#include "face_recognition.h"
#include "face_tracking.h"
#include "gender_estimation.h"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vendor_double {

enum class Fn {
    FaceDet_InitialFaceEngine,
    FaceDet_UninitialFaceEngine,
    FaceDet_StillImageFaceDetection,
    FaceTrk_InitialFaceEngine,
    FaceTrk_UninitialFaceEngine,
    FaceTrk_FaceFeatureDetect,
    FaceRec_InitialEngine,
    FaceRec_UninitialEngine,
    FaceRec_ExtractFRFeature,
    FaceRec_FacePairMatching,
    AgeEst_InitAgeEngine,
    AgeEst_UninitAgeEngine,
    AgeEst_AgeEstimation_StaticImage,
    AgeEst_AgeEstimation_Preview,
    GenderEst_InitGenderEngine,
    GenderEst_UninitGenderEngine,
    GenderEst_GenderEstimation_StaticImage,
    GenderEst_GenderEstimation_Preview,
};
inline constexpr int kFunctionCount = 18;

// The library function's own name, e.g. "FaceRec_ExtractFRFeature".
const char *Name(Fn aFn);

// The exception a scripted response throws by default (see Response::Fault).
class VendorFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one call answers. Outputs are written only when the call succeeds (`code` 0 and no `raise`), unless
// `writeOutputOnFailure` is set; the exception in `raise`, if any, is thrown after the call was logged and its
// outputs were written.
struct Response {
    MRESULT code = MERR_NONE;
    // Detection and tracking: the faces found, most confident first.
    std::vector<IMG_RECT> faces{};
    // Detection: one orientation code per face; missing entries read FACE_ORIENT_0.
    std::vector<int32_t> orients{};
    // Tracking: the one orientation code of the frame.
    int32_t trackOrient = FACE_ORIENT_0;
    // Age and gender estimation: one value per entry.
    std::vector<int32_t> values{};
    // Feature extraction: the feature bytes. An empty feature still hands out a non-null pointer...
    std::vector<uint8_t> feature{};
    // ...unless this is set: pbFeature is then null.
    bool nullFeaturePointer = false;
    // Pair matching: the similarity written.
    float score = 0.0f;
    // Overrides the count reported (nFace, lFaceNumber or lFeatureSize); the arrays stay as given above.
    std::optional<int32_t> count{};
    bool writeOutputOnFailure = false;
    std::exception_ptr raise{};

    static std::exception_ptr Fault(const std::string &aWhat = "vendor fault")
    {
        return std::make_exception_ptr(VendorFault(aWhat));
    }
};

// Copies of an image descriptor argument.
struct ImageArgs {
    bool present = false;  // false: the pointer passed was null
    uint32_t format = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::array<const uint8_t *, 4> planes{};
    std::array<int32_t, 4> pitches{};
    // The bytes the descriptor covers: (height - 1) * pitch + width * 3 bytes from plane 0 (empty when it names
    // no pixels). Copying them also proves the buffer was alive during the call.
    std::vector<uint8_t> pixels;
};

// One logged call. Only the fields the function has are filled; the rest keep their defaults.
struct Call {
    Fn fn{};
    std::string name;
    // The calling thread's thread setting (engine_threads.h) during the call.
    int32_t threads = 0;

    // Every function except the initialisations: the engine handle passed.
    MHandle handle = nullptr;

    // Initialisations.
    const void *block = nullptr;
    int32_t blockSize = 0;
    bool handleAddressNull = false;
    int32_t orientPriority = 0;  // detection and tracking only
    int32_t scale = 0;
    int32_t maxFaces = 0;
    MHandle writtenHandle = nullptr;  // the handle written on success

    // Detection, tracking, extraction, estimation.
    ImageArgs image;

    // Extraction: a copy of the face input (empty when the pointer was null).
    std::optional<FaceRec_FACEINPUT> faceInput;

    // Estimation: the face input record and copies of its arrays (lFaceNumber entries each).
    bool faceListPresent = false;
    int32_t faceNumber = 0;
    const IMG_RECT *rectArray = nullptr;
    const int32_t *orientArray = nullptr;
    std::vector<IMG_RECT> rects;
    std::vector<int32_t> orients;

    // Detection, tracking, extraction, estimation, matching: whether the output pointer was null.
    bool outputNull = false;

    // Matching: the two model records and copies of their bytes.
    FaceRec_FACEMODEL model1{};
    FaceRec_FACEMODEL model2{};
    std::vector<uint8_t> model1Bytes;
    std::vector<uint8_t> model2Bytes;
};

// Forgets every scripted response, default and logged call; defaults become code 0 with no output content.
void Reset();
// Appends a response to the function's queue.
void Script(Fn aFn, Response aResponse);
// The response used when the function's queue is empty.
void SetDefault(Fn aFn, Response aResponse);

const std::vector<Call> &Calls();
// The functions called, in order.
std::vector<Fn> CallSequence();
// The logged calls of one function, in order.
std::vector<Call> CallsOf(Fn aFn);
// Empties the log only (scripts and defaults stay).
void ClearCalls();

}  // namespace vendor_double
