// TFaceAnalyzer: the one object through which the program reaches the five vendor face libraries.
//
// It owns one engine of each kind (detection, tracking, recognition, age, gender) with the working block each
// one runs in, the settings the engines are created with, and the log callback that receives timing lines.
// Engines are independent: any subset may be live, initialised in any order.
//
// Ownership at a glance:
//  - engine working blocks: malloc'ed at initialisation, lent to the library, freed by the wrapper after a
//    successful release (never by the library);
//  - pixel buffers (TImgDataInfo::pImgData): malloc'ed by the conversion, freed by its caller with free();
//  - feature buffers handed out in a FaceRec_FACEMODEL: fresh malloc blocks owned by the receiver until added
//    to a TFaceModels (see FaceModels.h);
//  - vendor results: read at once, never freed.
// Not thread-safe: one wrapper is used by one thread at a time.
#pragma once

#include "FaceModels.h"

#include "Bitmap.h"
#include "Canvas.h"
#include "JpegImage.h"
#include "MemoryStream.h"
#include "PictureRows.h"

#include "CommonDefs.h"
#include "ImageOffscreen.h"
#include "age_estimation.h"
#include "engine_threads.h"
#include "face_detection.h"
#include "face_recognition.h"
#include "face_tracking.h"
#include "gender_estimation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_steps {
class TPicturePixels;
}

// Receives each log message (timing lines only).
using TOnLogEvent = std::function<void(const std::u16string &)>;

// A picture as the libraries take it: Height packed rows of Width * 3 bytes (B, G, R), top row first.
// The buffer is LineBytes * Height bytes from malloc (the bytes after the last packed row are never read); it
// belongs to whoever asked for the conversion and is freed with free(). pImgData null: nothing to free.
struct TImgDataInfo {
    uint8_t *pImgData = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t LineBytes = 0;  // row length of the source BMP data, a multiple of 4
    int32_t BitCount = 0;   // bits per pixel of the source BMP data

    // Empties the record. Does not free a buffer pImgData pointed to.
    void Init();
};

// One face of a picture as AnalyseFaces reports it.
struct TAnalysedFace {
    TFaceBaseInfo Info;
    std::vector<uint8_t> Feature;  // empty: no feature could be taken from this face
};

// Every face of a picture with its age, gender and feature.
struct TFaceAnalysis {
    // False when there is no detection engine, the picture could not be converted or detection failed; there
    // are no faces then.
    bool Detected = false;
    // Detected, and the faces found (if any) went through age and gender without a refused call and through a
    // recognition engine.
    bool Complete = false;
    std::vector<TAnalysedFace> Faces;  // in detection order

    // The feature of the first face that has one; null when none has.
    const std::vector<uint8_t> *FirstFeature() const;
};

// Frees a TImgDataInfo's pixel buffer when the scope ends, exceptions included.
class TImgDataGuard {
public:
    explicit TImgDataGuard(TImgDataInfo &AImgDataInfo) : FImgDataInfo(AImgDataInfo) {}
    ~TImgDataGuard();
    TImgDataGuard(const TImgDataGuard &) = delete;
    TImgDataGuard &operator=(const TImgDataGuard &) = delete;

private:
    TImgDataInfo &FImgDataInfo;
};

// A JPEG image that hands out its decoded bitmap (decoded on first use, owned by the image).
class TuJpegImage : public platform::JpegImage {
public:
    platform::Bitmap &BitmapData() { return DecodedBitmap(); }
};

class TFaceAnalyzer {
public:
    // All settings at their defaults, all five engines empty.
    TFaceAnalyzer() = default;
    static constexpr int32_t kDefaultScale = 16;
    // Releases detection, tracking, recognition, age and gender, in this order, ignoring the codes. An engine
    // whose release the library refuses keeps its working block allocated: the library still holds that engine
    // and may reach the block, so freeing it would hand live memory back to the heap.
    virtual ~TFaceAnalyzer();
    TFaceAnalyzer(const TFaceAnalyzer &) = delete;
    TFaceAnalyzer &operator=(const TFaceAnalyzer &) = delete;

    // ---- Engine lifecycle -------------------------------------------------------------------------------
    // Initialise: a live engine and !Deinitial gives 0 with no library call; with Deinitial the engine is
    // released first and a refused release returns its code. Otherwise a block of the size setting is taken
    // from malloc (none for a size of 0 or less; out of memory throws std::bad_alloc with no library call), the
    // library gets it with the low 32 bits of the size, and its code is returned; a failed initialisation frees
    // the block again. Release: the library's code, or 0 when no engine was live; the block is freed only
    // once the handle is gone.
    int32_t InitialFaceDetectionEngine(bool Deinitial);
    int32_t UnInitialFaceDetectionEngine();
    int32_t InitialFaceTrackingEngine(bool Deinitial);
    int32_t UnInitialFaceTrackingEngine();
    int32_t InitialFaceRecognitionEngine(bool Deinitial);
    int32_t UnInitialFaceRecognitionEngine();
    int32_t InitialFaceAgeEngine(bool Deinitial);
    int32_t UnInitialFaceAgeEngine();
    int32_t InitialFaceGenderEngine(bool Deinitial);
    int32_t UnInitialFaceGenderEngine();

    // ---- Settings: stored as given, checked by the library at the next initialisation that uses them -----
    int32_t GetMaxFace() const { return FMaxFace; }
    void SetMaxFace(int32_t Value);
    int32_t GetScale() const { return FScale; }
    void SetScale(int32_t Value);
    int64_t GetWorkKBufferSize() const { return FWorkKBufferSize; }
    void SetWorkKBufferSize(int64_t Value) { FWorkKBufferSize = Value; }
    int64_t GetEstimationBufferSize() const { return FEstimationBufferSize; }
    void SetEstimationBufferSize(int64_t Value) { FEstimationBufferSize = Value; }
    TFaceDet_OrientPriority GetOrientPriority() const { return FOrientPriority; }
    void SetOrientPriority(TFaceDet_OrientPriority Value) { FOrientPriority = Value; }
    const TOnLogEvent &GetOnLog() const { return FOnLog; }
    void SetOnLog(TOnLogEvent Value) { FOnLog = std::move(Value); }
    // The engines' threads for this analyzer's calls (engine_threads.h): 1 to FACEENGINE_MOST_THREADS, or 0 for
    // the engine's default. It is in force on the calling thread during each operation that reaches the engines
    // (initialisations included), and the thread's own setting is put back after it.
    int32_t GetThreads() const { return FThreads; }
    void SetThreads(int32_t Value) { FThreads = Value; }
    // The engine's default count, and its rule for a count written out (0 when the text breaks it).
    static int32_t DefaultThreads();
    static int32_t ReadThreads(const std::string &AText);

    // ---- Pixel buffers (no engine needed) -----------------------------------------------------------------
    // p is neither read nor written by ReadBmp and ReadStream.
    // Converts the bitmap into packed top-down BGR rows (a picture of another pixel format is turned into 24
    // bits first). False when the BMP data cannot be converted; exceptions of the bitmap and std::bad_alloc
    // pass through.
    static bool ReadBmp(const platform::Bitmap &ABitmap, TImgDataInfo &AImgDataInfo, uint8_t *&p);
    // Converts JPEG data (through JpgToBmpStream). False when the data cannot be decoded.
    static bool ReadStream(platform::MemoryStream &AStream, TImgDataInfo &AImgDataInfo, uint8_t *&p);
    // File readers: false, with ABitmap / AImgDataInfo untouched, when the file does not exist; a file the
    // platform reader rejects throws the reader's exception.
    static bool ReadBmpFile(const std::string &AFileName, platform::Bitmap &ABitmap);
    static bool ReadJpegFile(const std::string &AFileName, platform::Bitmap &ABitmap);
    static bool ReadBmpFile(const std::string &AFileName, TImgDataInfo &AImgDataInfo);
    static bool ReadJpegFile(const std::string &AFileName, TImgDataInfo &AImgDataInfo);
    // Loads BMP file data from the stream's position; false with AImgDataInfo untouched when AStream is null.
    static bool ReadBmpStream(platform::MemoryStream *AStream, TImgDataInfo &AImgDataInfo);
    // The descriptor the libraries take; it borrows AImgDataInfo's buffer.
    static IMG_OFFSCREEN BuildOffscreenInput(const TImgDataInfo &AImgDataInfo);

    // ---- Detection and tracking: AFaceRegions must exist; faces are appended ------------------------------
    bool DetectFacesFromBmp(const platform::Bitmap &ABitmap, TFaceRegionList &AFaceRegions);
    bool TrackFacesFromBmp(const platform::Bitmap &ABitmap, TFaceRegionList &AFaceRegions);
    bool DetectFacesFromBmpFile(const std::string &AFile, TFaceRegionList &AFaceRegions);
    bool TrackFacesFromBmpFile(const std::string &AFile, TFaceRegionList &AFaceRegions);
    static void ExtractFaceBoxs(const FaceDet_FACERES &AFaces, TFaceRegionList &AFaceRegions);
    static void ExtractFaceBoxs(const FaceTrk_FACERES &AFaces, TFaceRegionList &AFaceRegions);

    // ---- Features and matching ----------------------------------------------------------------------------
    // A unique_ptr<...>& parameter is the caller's owning variable: a missing list or collection is created
    // there and then owned by the caller. Features handed out in AFaceModel are fresh malloc blocks.
    bool DetectAndRecognitionFacesFromBmp(const platform::Bitmap &ABitmap,
                                          std::unique_ptr<TFaceRegionList> &AFaceRegions,
                                          std::unique_ptr<TFaceModels> &AFaceModels);
    bool ExtractFaceFeature(const IMG_OFFSCREEN &AFaceInput, const FaceRec_FACEINPUT &AFaceRegion,
                            FaceRec_FACEMODEL &AFaceModel);
    bool ExtractFaceFeatures(const IMG_OFFSCREEN &AFaceInput, const TFaceRegionList &AFaceRegions,
                             std::unique_ptr<TFaceModels> &AFaceModels);
    bool ExtractFaceFeatureFromBmp(const platform::Bitmap &ABitmap, const FaceRec_FACEINPUT &AFaceRegion,
                                   FaceRec_FACEMODEL &AFaceModel);
    bool ExtractFaceFeaturesFromBmp(const platform::Bitmap &ABitmap, const TFaceRegionList &AFaceRegions,
                                    std::unique_ptr<TFaceModels> &AFaceModels);
    bool ExtractFaceFeatureFromBmpFile(const std::string &AFile, const FaceRec_FACEINPUT &AFaceRegion,
                                       FaceRec_FACEMODEL &AFaceModel);
    bool ExtractFaceFeaturesFromBmpFile(const std::string &AFile, const TFaceRegionList &AFaceRegions,
                                        std::unique_ptr<TFaceModels> &AFaceModels);
    bool MatchFace(const FaceRec_FACEMODEL &AFaceModel1, const FaceRec_FACEMODEL &AFaceModel2, float &FSimilScore);

    // ---- Age and gender -----------------------------------------------------------------------------------
    bool DetectFacesAndAgeGenderFromBitmap(const platform::Bitmap &ABitmap,
                                           std::unique_ptr<TFaceBaseInfoList> &AFaceInfos);
    bool TrackFacesAndAgeGenderFromBmp(const platform::Bitmap &ABitmap, std::unique_ptr<TFaceBaseInfoList> &AFaceInfos);
    static void ExtractFaceAges(AgeEst_AGERESULT AFaceAgeResults, std::vector<int32_t> &AFaceAges);
    static void ExtractFaceGenders(GenderEst_GENDERRESULT AFaceGenderResults, std::vector<int32_t> &AFaceGenders);

    // ---- Combined pipeline --------------------------------------------------------------------------------
    // The analysis every program runs on a picture: detection, then age and gender of all faces at once, then
    // each face's feature, with a timing line per stage (loading, detection, age, gender, features; age and
    // gender only when their engine is live; no stage after detection when no face is found). A library's
    // exception passes through.
    TFaceAnalysis AnalyseFaces(const platform::Bitmap &ABitmap);
    // AnalyseFaces on rows decoded for the analysis (platform::ReadPictureRows at AnalysisSide(GetScale())), which it
    // takes over: detection looks at the rows, the per-face steps at the faces in kFaceDetailDecoded pixels at
    // least (the rows where they show that much, else the picture decoded again around the faces by the rows'
    // decodeRegion, as little reduced as that needs), and the boxes are given in the picture's pixels. Taking
    // the rows over is the loading stage. The region decoder's PictureError and std::bad_alloc pass through.
    TFaceAnalysis AnalyseFaces(platform::PictureRows &&ARows);
    // The longer side a picture needs to keep for an analysis at the scale setting AScale: the smallest face
    // that setting lets it report (the longer side / scale) then still spans kSmallestFaceDecoded pixels.
    static int32_t AnalysisSide(int32_t AScale);
    // 1.5 times the face size the detector finds reliably at its input (32 pixels), so reducing a picture for
    // its analysis loses no face it may report: a 12-megapixel photo at the default scale decodes at 1/4.
    static constexpr int32_t kSmallestFaceDecoded = 48;
    // The side (in pixels of its box's longer side) the per-face steps read a face at, at least, on a picture
    // decoded reduced: twice the largest input of their networks (the feature network's 150-pixel chip), so
    // that each crop and chip is still cut from a face larger than itself. A face of a 12-megapixel portrait
    // needs no decode of its own at all; the detail beyond that costs decoding and halving, not accuracy.
    static constexpr int32_t kFaceDetailDecoded = 300;
    // AnalyseFaces into the caller's lists: the records of the faces are appended to AFaceInfos, the features
    // taken to AFaceModels, in face order; returns TFaceAnalysis::Complete. On a library's exception the lists
    // keep what was appended before it.
    bool DRAGfromBmp(const platform::Bitmap &ABitmap, std::unique_ptr<TFaceBaseInfoList> &AFaceInfos,
                     std::unique_ptr<TFaceModels> &AFaceModels);
    bool DRAGfromBmpFile(const std::string &AFileName, std::unique_ptr<TFaceBaseInfoList> &AFaceInfos,
                         std::unique_ptr<TFaceModels> &AFaceModels);
    bool DRAGfromJPGFile(const std::string &AFileName, std::unique_ptr<TFaceBaseInfoList> &AFaceInfos,
                         std::unique_ptr<TFaceModels> &AFaceModels);

    // ---- Per-face analysis: without a detection engine false with the list untouched; otherwise empties
    // AUnknownFaceInfoList (without deleting, it owns nothing) and fills it with new objects that the caller
    // deletes (FreeUnknownFaceInfos).
    bool DRAGfromBmpEx(const platform::Bitmap &ABitmap, TUnknownFaceInfoList &AUnknownFaceInfoList);

    // ---- Drawing (no engine needed). ATextSize has no effect: the font follows the face height. ------------
    static void DrawFaceRectAgeGender(platform::Canvas &ACanvas, int32_t AFaceIdx, const TFaceBaseInfo &AFaceInfo,
                                      platform::TColor AColor, int32_t AWidth, bool ADrawIndex, int32_t ATextSize);
    static void DrawFaceRect(platform::Canvas &ACanvas, int32_t AFaceIdx, const FaceRec_FACEINPUT &AFaceInfo,
                             platform::TColor AColor, int32_t AWidth, bool ADrawIndex, int32_t ATextSize);

protected:
    // Puts the Threads setting in force on the calling thread for one operation.
    class TThreadsInForce {
    public:
        explicit TThreadsInForce(int32_t AThreads);
        ~TThreadsInForce();
        TThreadsInForce(const TThreadsInForce &) = delete;
        TThreadsInForce &operator=(const TThreadsInForce &) = delete;

    private:
        int32_t FPrevious;
    };

    // Calls OnLog with Msg when it is assigned.
    void DoLog(const std::u16string &Msg);
    // Logs APrefix followed by the milliseconds since AStartTick (a platform::GetTickCount() reading taken just
    // before the step), in decimal; the difference is unsigned 32-bit, so a counter wrap still gives the true
    // duration.
    void LogTiming(std::u16string_view APrefix, uint32_t AStartTick);

    // Converts the BMP file data held in AStream's block (info header at offset 14) into AImgDataInfo, reading
    // nothing past its end. Takes plain 24-bit rows, bottom-up or top-down (Height is then the row count), with
    // an info header of 40 bytes or longer and the rows where the file header's pixel offset says (right after
    // the info header when that field points into the headers). Anything else gives false and no buffer: bit
    // count 0 (embedded JPEG/PNG; Width and Height then hold the header's values), other bit counts,
    // compression, a negative width, rows running past the end, data shorter than its headers.
    static bool ReadBmpData(const platform::MemoryStream &AStream, TImgDataInfo &AImgDataInfo);

    MHandle FFaceRecognitionEngine = nullptr;
    MHandle FFaceTrackingEngine = nullptr;
    MHandle FFaceDetectionEngine = nullptr;
    MHandle FFaceAgeEngine = nullptr;
    MHandle FFaceGenderEngine = nullptr;

private:
    struct TEngineSlot;
    TEngineSlot DetectionSlot();
    TEngineSlot TrackingSlot();
    TEngineSlot RecognitionSlot();
    TEngineSlot AgeSlot();
    TEngineSlot GenderSlot();
    int32_t InitialEngine(const TEngineSlot &ASlot, bool Deinitial) const;
    static int32_t UnInitialEngine(const TEngineSlot &ASlot);
    // The start of the analyses that find faces by still-image detection: converts the bitmap into APixels and
    // detects on it, logging the time of each step. Null when the conversion fails or detection returns a code
    // other than 0.
    LPFaceDet_FACERES ReadAndDetectFaces(const platform::Bitmap &ABitmap, analysis_steps::TPicturePixels &APixels);
    // Detection on pixels already in the libraries' layout, its time logged. Null when detection returns a code
    // other than 0.
    LPFaceDet_FACERES DetectFaces(const analysis_steps::TPicturePixels &APixels);
    // The steps of AnalyseFaces and DRAGfromBmp: appends the faces' records to AFaceInfos and hands each feature
    // taken to AOnFeature with its face's position in detection order, as soon as it is taken (the buffer is
    // freed after the call: the receiver copies what it keeps). Returns the TFaceAnalysis flags' verdict.
    struct TAnalysisEnd {
        bool Detected = false;
        bool Complete = false;
    };
    using TFeatureSink = std::function<void(size_t AFace, const FaceRec_FACEMODEL &AFeature)>;
    TAnalysisEnd AnalysePicture(const platform::Bitmap &ABitmap, TFaceBaseInfoList &AFaceInfos,
                                const TFeatureSink &AOnFeature);
    // The steps after loading, on APixels.
    TAnalysisEnd AnalysePixels(const analysis_steps::TPicturePixels &APixels, TFaceBaseInfoList &AFaceInfos,
                               const TFeatureSink &AOnFeature);
    // The same steps on rows decoded reduced: detection on the rows, the per-face steps on the picture's own
    // pixels around the faces.
    TAnalysisEnd AnalyseRows(const platform::PictureRows &ARows, const analysis_steps::TPicturePixels &APixels,
                             TFaceBaseInfoList &AFaceInfos, const TFeatureSink &AOnFeature);
    // The per-face steps (age and gender, then the features) on the faces found in AOffInput.
    TAnalysisEnd AnalyseFaceRegions(const TFaceRegionList &AFaceRegions, IMG_OFFSCREEN &AOffInput,
                                    TFaceBaseInfoList &AFaceInfos, const TFeatureSink &AOnFeature);
    // The faces and features AnalysePixels gives, as AnalyseFaces reports them.
    TFaceAnalysis Collected(const std::function<TAnalysisEnd(TFaceBaseInfoList &, const TFeatureSink &)> &AAnalyse);

    int64_t FEstimationBufferSize = 31457280;  // 30 MiB: age and gender, one block each
    int32_t FMaxFace = 10;
    int32_t FScale = kDefaultScale;
    int64_t FWorkKBufferSize = 41943040;  // 40 MiB: detection, tracking and recognition, one block each
    TOnLogEvent FOnLog;
    int32_t FThreads = 0;
    TFaceDet_OrientPriority FOrientPriority = FaceDet_OPF_0_HIGHER_EXT;
    uint8_t *FpFaceRecognitionBuf = nullptr;
    uint8_t *FpFaceTrackingBuf = nullptr;
    uint8_t *FpFaceDetectionBuf = nullptr;
    uint8_t *FpFaceAgeBuf = nullptr;
    uint8_t *FpFaceGenderBuf = nullptr;
};
