// What the five libraries' C entry points share: checking image descriptors, keeping track of live engine
// handles, and turning exceptions into return codes. Every entry point returns a code, except that recognition's
// extraction lets a network failure through as an exception (face_recognition.h says so; the wrapper retries).
#pragma once

#include "ErrorDefs.h"
#include "ImageOffscreen.h"
#include "CommonDefs.h"
#include "runtime/ModelError.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace quorvex::engine {

// Largest picture side accepted; far beyond any camera, small enough that sizes never overflow.
constexpr int kMaxImageSide = 1 << 15;

// Checks a descriptor and wraps its pixels without copying (CV_8UC3, B, G, R).
// Null or malformed descriptor (non-positive or absurd size, null plane, pitch below width × 3):
// MERR_INVALID_PARAM; a pixel format other than IMG_PAF_RGB24_B8G8R8: MERR_UNSUPPORTED_IMAGE.
MRESULT ImageView(const IMG_OFFSCREEN *aImage, cv::Mat &aView);

// The live engines of one library. A handle is valid only between its registration and its removal, so a
// stale, foreign or made-up handle is recognised (MERR_BAD_STATE) instead of being dereferenced.
template <typename TEngine> class EngineRegistry {
public:
    MHandle Add(std::unique_ptr<TEngine> aEngine)
    {
        std::lock_guard lLock(FMutex);
        MHandle lHandle = aEngine.get();
        FEngines.emplace(lHandle, std::move(aEngine));
        return lHandle;
    }

    TEngine *Find(MHandle aHandle)
    {
        std::lock_guard lLock(FMutex);
        const auto lIt = FEngines.find(aHandle);
        return lIt == FEngines.end() ? nullptr : lIt->second.get();
    }

    // The library's release: MERR_NONE, or MERR_BAD_STATE for a handle that is not a live engine.
    MRESULT Release(MHandle aHandle)
    {
        std::unique_ptr<TEngine> lEngine;  // destroyed after the lock is let go
        {
            std::lock_guard lLock(FMutex);
            const auto lIt = FEngines.find(aHandle);
            if (lIt == FEngines.end())
                return MERR_BAD_STATE;
            lEngine = std::move(lIt->second);
            FEngines.erase(lIt);
        }
        return MERR_NONE;
    }

private:
    std::mutex FMutex;
    std::map<MHandle, std::unique_ptr<TEngine>> FEngines;
};

// MERR_MODEL_UNAVAILABLE, after writing the error's text to stderr ("quorvex engine: model unavailable: ..."):
// the code alone cannot say which file is missing or damaged.
MRESULT ModelUnavailable(const ModelError &aError) noexcept;

// Runs aBody and maps the failures every library reports as codes: a model error to MERR_MODEL_UNAVAILABLE
// (logged by ModelUnavailable), an allocation failure to MERR_NO_MEMORY. Any other exception passes through.
template <typename TBody> MRESULT MappedCall(TBody &&aBody)
{
    try {
        return aBody();
    } catch (const ModelError &lError) {
        return ModelUnavailable(lError);
    } catch (const std::bad_alloc &) {
        return MERR_NO_MEMORY;
    }
}

// As MappedCall, and any other exception becomes aOtherwise: nothing crosses the C interface.
template <typename TBody> MRESULT GuardedCall(MRESULT aOtherwise, TBody &&aBody) noexcept
{
    try {
        return MappedCall(std::forward<TBody>(aBody));
    } catch (...) {
        return aOtherwise;
    }
}

}  // namespace quorvex::engine
