// The C entry points of the age and gender libraries differ only in how an estimate becomes a number; this
// template holds the rest. TTag makes each library's registry its own, so that one library's handle is
// unknown to the other.
#pragma once

#include "attributes/FaceAttributes.h"
#include "runtime/LibrarySupport.h"

#include <algorithm>
#include <memory>

namespace quorvex::engine {

template <typename TTag> class AttributeLibrary {
public:
    static MRESULT Init(MPVoid aMem, int32_t aMemSize, MHandle *aHandle)
    {
        return GuardedCall(MERR_MODEL_UNAVAILABLE, [&]() -> MRESULT {
            if (!aHandle)
                return MERR_INVALID_PARAM;
            auto lEngine = std::make_unique<AttributeEngine>();
            if (const MRESULT lCode = StartAttributeEngine(aMem, aMemSize, *lEngine); lCode != MERR_NONE)
                return lCode;
            *aHandle = Engines().Add(std::move(lEngine));
            return MERR_NONE;
        });
    }

    static MRESULT Uninit(MHandle aHandle) { return Engines().Release(aHandle); }

    // Estimates the faces of one call and writes aValueOf(estimate) per face into the engine's block;
    // aArray and aNumber receive the result.
    template <typename TValueOf>
    static MRESULT Estimate(MHandle aHandle, const IMG_OFFSCREEN *aImage, const IMG_RECT *aBoxes,
                            const int32_t *aOrients, int32_t aCount, bool aPreview, TValueOf aValueOf, int32_t *&aArray,
                            int32_t &aNumber)
    {
        AttributeEngine *lEngine = Engines().Find(aHandle);
        if (!lEngine)
            return MERR_BAD_STATE;
        // A failure inside the networks is a bug, not a property of the input; it must not cross the C
        // interface, so it is reported as the one code the caller can act on: drop this input.
        return GuardedCall(MERR_INVALID_PARAM, [&]() -> MRESULT {
            std::vector<AttributeEstimate> lEstimates;
            int32_t *lValues = nullptr;
            if (const MRESULT lCode =
                    EstimateFaces(*lEngine, aImage, aBoxes, aOrients, aCount, aPreview, lEstimates, lValues);
                lCode != MERR_NONE)
                return lCode;
            std::transform(lEstimates.begin(), lEstimates.end(), lValues, aValueOf);
            aArray = lValues;
            aNumber = static_cast<int32_t>(lEstimates.size());
            return MERR_NONE;
        });
    }

private:
    static EngineRegistry<AttributeEngine> &Engines()
    {
        static EngineRegistry<AttributeEngine> sEngines;
        return sEngines;
    }
};

}  // namespace quorvex::engine
