// The C entry points the detection and tracking libraries share: both start an engine from the same settings
// in the caller's block and run it on one picture at a time; only the engine class and its result differ.
#pragma once

#include "detect/FaceSearch.h"
#include "runtime/Arena.h"
#include "runtime/LibrarySupport.h"
#include "runtime/ModelFolder.h"

#include <memory>

namespace quorvex::engine {

// Checks the settings, carves the engine's layout out of the block with aCarve and registers a new TEngine
// built from them (and aMore, passed on after the model folder). A setting out of range or no handle pointer:
// MERR_INVALID_PARAM; no block or one too small: MERR_NO_MEMORY; weights that cannot be loaded:
// MERR_MODEL_UNAVAILABLE. *aEngine is written only on success.
template <typename TEngine, typename TLayout, typename... TMore>
MRESULT StartDetector(EngineRegistry<TEngine> &aEngines, bool (*aCarve)(Arena &, int32_t, TLayout &), MPVoid aMem,
                      int32_t aMemSize, MHandle *aEngine, int32_t aOrientPriority, int32_t aScale, int32_t aMaxFace,
                      const TMore &...aMore)
{
    if (!aEngine || !ValidSettings(aOrientPriority, aScale, aMaxFace))
        return MERR_INVALID_PARAM;
    if (!aMem || aMemSize <= 0)
        return MERR_NO_MEMORY;
    Arena lArena(aMem, static_cast<size_t>(aMemSize));
    TLayout lLayout;
    if (!aCarve(lArena, aMaxFace, lLayout))
        return MERR_NO_MEMORY;
    return GuardedCall(MERR_MODEL_UNAVAILABLE, [&] {
        *aEngine = aEngines.Add(
            std::make_unique<TEngine>(lLayout, aOrientPriority, aScale, aMaxFace, ModelFolder(), aMore...));
        return MERR_NONE;
    });
}

// Runs aRun of the engine behind aEngine on the picture and hands out its result. An unknown handle:
// MERR_BAD_STATE; a bad picture: ImageView's code; no result pointer: MERR_INVALID_PARAM.
template <typename TEngine, typename TResult>
MRESULT RunDetector(EngineRegistry<TEngine> &aEngines, TResult *(TEngine::*aRun)(const cv::Mat &), MHandle aEngine,
                    const IMG_OFFSCREEN *aImage, TResult **aResult)
{
    TEngine *lEngine = aEngines.Find(aEngine);
    if (!lEngine)
        return MERR_BAD_STATE;
    cv::Mat lPicture;
    if (const MRESULT lCode = ImageView(aImage, lPicture); lCode != MERR_NONE)
        return lCode;
    if (!aResult)
        return MERR_INVALID_PARAM;
    return GuardedCall(MERR_INVALID_PARAM, [&] {
        *aResult = (lEngine->*aRun)(lPicture);
        return MERR_NONE;
    });
}

}  // namespace quorvex::engine
