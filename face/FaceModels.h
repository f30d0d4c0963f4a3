// Per-face results of the wrapper and the collection that owns feature buffers.
//
// Ownership of feature buffers (FaceRec_FACEMODEL::pbFeature): every buffer is a malloc block. A TFaceModels
// owns each non-null pbFeature it holds and frees it in Clear, Delete and its destructor. AddModel and the
// writers take the pointer over (the giver must not free it); AddModels/Assign copy the bytes into fresh blocks;
// the readers hand out copies whose pbFeature still belongs to the collection. A buffer belongs to at most one
// entry of one collection at a time.
#pragma once

#include "Bitmap.h"

#include "CommonDefs.h"
#include "face_recognition.h"

#include <cstdint>
#include <string>
#include <vector>

// Where a face is and what age and gender it shows. Plain record, owns nothing.
struct TFaceBaseInfo {
    IMG_RECT FaceRect{};
    int32_t FaceOrient = 0;
    int32_t Age = 0;
    int32_t Gender = 0;  // 0 male, 1 female, any other value unknown

    // Zeroes all seven integers.
    void Init();
};

// A face with identity texts and its feature model. Copying shares Model.pbFeature (the bytes are not copied).
struct TFaceFullInfo {
    std::u16string FaceID;
    std::u16string CardNo;
    std::u16string CameraID;
    IMG_RECT FaceRect{};
    int32_t FaceOrient = 0;
    int32_t Age = 0;
    int32_t Gender = 0;
    FaceRec_FACEMODEL Model{};

    // Zeroes the rectangle, FaceOrient, Age and Gender and empties FaceID and CardNo. Keeps CameraID and Model:
    // it never forgets nor frees a feature buffer.
    void Init();
};

// An ordered list of face regions, as detection and tracking fill it.
using TFaceRegionList = std::vector<FaceRec_FACEINPUT>;
// An ordered list of per-face results.
using TFaceBaseInfoList = std::vector<TFaceBaseInfo>;

// An ordered collection of TFaceFullInfo that owns the feature buffers of its entries (see the top of this file).
class TFaceModels {
public:
    TFaceModels() = default;
    // Frees every feature buffer still held.
    virtual ~TFaceModels();
    TFaceModels(const TFaceModels &) = delete;
    TFaceModels &operator=(const TFaceModels &) = delete;

    // Appends AModel as it is and takes over its feature buffer. Returns the new entry's index (GetCount() - 1).
    int32_t AddModel(TFaceFullInfo AModel);
    // Clear, then AddModels(ASource); assigning a collection to itself leaves it unchanged.
    virtual void Assign(const TFaceModels &ASource);
    // Appends one entry per entry of ASource, in order, each with a fresh malloc copy of the source's feature
    // (none for a size of 0 or less). The new entry keeps the source's rectangle, orientation, age and gender;
    // its texts are empty. Out of memory throws std::bad_alloc; the entries appended before stay.
    void AddModels(const TFaceModels &ASource);
    // Frees every feature buffer (last entry first) and removes every entry.
    virtual void Clear();
    // Frees entry Index's feature buffer and removes the entry; out of range does nothing.
    void Delete(int32_t Index);

    int32_t GetCount() const;
    // A copy of entry Index whose pbFeature still belongs to the collection (do not free it); out of range an
    // empty record (null feature of size 0).
    TFaceFullInfo GetFaceModel(int32_t Index) const;
    TFaceFullInfo GetItems(int32_t Index) const;
    // Replaces entry Index by Value and takes over Value's feature buffer. The replaced entry's buffer is NOT
    // freed: the caller keeps or frees it. Out of range throws std::out_of_range and changes nothing.
    void SetFaceModel(int32_t Index, const TFaceFullInfo &Value);
    void SetItems(int32_t Index, const TFaceFullInfo &Value);

private:
    bool InRange(int32_t Index) const;

    std::vector<TFaceFullInfo> FModels;
};

// One face analysed on its own, its feature as Base64 text (CR LF after every 76 characters).
class TUnknownFaceInfo {
public:
    TUnknownFaceInfo() = default;
    virtual ~TUnknownFaceInfo() = default;
    TUnknownFaceInfo(const TUnknownFaceInfo &) = delete;
    TUnknownFaceInfo &operator=(const TUnknownFaceInfo &) = delete;

    bool FFromPayCaream = false;
    std::u16string FcareamID;
    IMG_RECT FaceRect{};
    int32_t FaceOrient = 0;
    int32_t Age = 0;
    int32_t Gender = 0;
    std::string Feature;  // ASCII, one byte per character
    platform::Bitmap bmp;
};

// The list DRAGfromBmpEx fills. It OWNS NOTHING: the objects belong to the caller, who deletes each one, for
// instance with FreeUnknownFaceInfos.
using TUnknownFaceInfoList = std::vector<TUnknownFaceInfo *>;

// Deletes every object of the list and empties it.
void FreeUnknownFaceInfos(TUnknownFaceInfoList &AList);
