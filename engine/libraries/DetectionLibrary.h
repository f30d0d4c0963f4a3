// The detection library started with search rules other than the defaults, for the evaluation commands that
// fit them; the programs start it with FaceDet_InitialFaceEngine, which takes the defaults.
#pragma once

#include "CommonDefs.h"
#include "ErrorDefs.h"
#include "MemoryDefs.h"
#include "detect/SearchRules.h"

namespace quorvex::engine {

// FaceDet_InitialFaceEngine (face_detection.h) with aRules for the search; the engine is used and released
// through the interface as any other.
MRESULT StartDetectionWithRules(MPVoid aMem, int32_t aMemSize, MHandle *aEngine, int32_t aOrientPriority,
                                int32_t aScale, int32_t aMaxFace, const SearchRules &aRules);

}  // namespace quorvex::engine
