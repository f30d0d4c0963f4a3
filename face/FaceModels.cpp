// Face records and the collection that owns feature buffers.
#include "FaceModels.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

// Keeps face records in a vector and manages the malloc blocks their feature pointers refer to.
// Copying a record copies only the pointer, so freeing is done by hand in Clear and Delete, and
// the destructor goes through Clear. AddModels is the one path that duplicates the bytes; Assign
// empties the collection before using it.
void TFaceBaseInfo::Init()
{
    FaceRect = IMG_RECT{};
    FaceOrient = 0;
    Age = 0;
    Gender = 0;
}

void TFaceFullInfo::Init()
{
    FaceID.clear();
    CardNo.clear();
    FaceRect = IMG_RECT{};
    FaceOrient = 0;
    Age = 0;
    Gender = 0;
}

TFaceModels::~TFaceModels()
{
    TFaceModels::Clear();
}

int32_t TFaceModels::AddModel(TFaceFullInfo AModel)
{
    // If the append throws, the giver still owns the buffer; ExtractFaceFeatures relies on this
    // and lets go only after the return.
    FModels.push_back(std::move(AModel));
    return GetCount() - 1;
}

void TFaceModels::Assign(const TFaceModels &ASource)
{
    if (&ASource == this) {
        return;
    }
    Clear();
    AddModels(ASource);
}

void TFaceModels::AddModels(const TFaceModels &ASource)
{
    // The count is taken once, so appending a collection to itself ends: two entries become four.
    const int32_t lCount = ASource.GetCount();
    for (int32_t i = 0; i < lCount; ++i) {
        const TFaceFullInfo lSourceModel = ASource.GetFaceModel(i);
        const int32_t lSize = lSourceModel.Model.lFeatureSize;
        std::unique_ptr<uint8_t, decltype(&std::free)> lBlock(nullptr, &std::free);
        if (lSize > 0) {
            lBlock.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(lSize))));
            if (!lBlock) {
                throw std::bad_alloc();
            }
            std::memcpy(lBlock.get(), lSourceModel.Model.pbFeature, static_cast<size_t>(lSize));
        }
        TFaceFullInfo lDestModel;
        lDestModel.FaceRect = lSourceModel.FaceRect;
        lDestModel.FaceOrient = lSourceModel.FaceOrient;
        lDestModel.Age = lSourceModel.Age;
        lDestModel.Gender = lSourceModel.Gender;
        lDestModel.Model.lFeatureSize = lSize;
        lDestModel.Model.pbFeature = lBlock.get();
        FModels.push_back(std::move(lDestModel));
        // The guard lets go only once the vector holds the pointer, so a throwing push_back frees
        // the block.
        lBlock.release();
    }
}

void TFaceModels::Clear()
{
    while (!FModels.empty()) {
        std::free(FModels.back().Model.pbFeature);
        FModels.pop_back();
    }
}

void TFaceModels::Delete(int32_t Index)
{
    if (!InRange(Index)) {
        return;
    }
    std::free(FModels[static_cast<size_t>(Index)].Model.pbFeature);
    // Later entries move down: deleting index 1 of 3 turns old index 2 into 1.
    FModels.erase(FModels.begin() + Index);
}

int32_t TFaceModels::GetCount() const
{
    return static_cast<int32_t>(FModels.size());
}

TFaceFullInfo TFaceModels::GetFaceModel(int32_t Index) const
{
    return InRange(Index) ? FModels[static_cast<size_t>(Index)] : TFaceFullInfo{};
}

TFaceFullInfo TFaceModels::GetItems(int32_t Index) const
{
    return GetFaceModel(Index);
}

void TFaceModels::SetFaceModel(int32_t Index, const TFaceFullInfo &Value)
{
    if (!InRange(Index)) {
        throw std::out_of_range("TFaceModels: index " + std::to_string(Index) + " out of range (count " +
                                std::to_string(GetCount()) + ")");
    }
    // A record from GetFaceModel can be edited and written back to its own index, since both share
    // one buffer; written to a second index, it would be freed twice.
    FModels[static_cast<size_t>(Index)] = Value;
}

void TFaceModels::SetItems(int32_t Index, const TFaceFullInfo &Value)
{
    SetFaceModel(Index, Value);
}

bool TFaceModels::InRange(int32_t Index) const
{
    return Index >= 0 && Index < GetCount();
}

void FreeUnknownFaceInfos(TUnknownFaceInfoList &AList)
{
    for (TUnknownFaceInfo *lInfo : AList) {
        delete lInfo;
    }
    AList.clear();
}
