#include "ErrorNames.h"

#include "ErrorDefs.h"

const char *ErrorName(int32_t ACode)
{
    switch (ACode) {
    case MERR_NONE: return "MERR_NONE";
    case MERR_INVALID_PARAM: return "MERR_INVALID_PARAM";
    case MERR_NO_MEMORY: return "MERR_NO_MEMORY";
    case MERR_UNSUPPORTED_IMAGE: return "MERR_UNSUPPORTED_IMAGE";
    case MERR_BAD_STATE: return "MERR_BAD_STATE";
    case MERR_FEATURE_PARSE: return "MERR_FEATURE_PARSE";
    case MERR_FEATURE_VERSION: return "MERR_FEATURE_VERSION";
    case MERR_MODEL_UNAVAILABLE: return "MERR_MODEL_UNAVAILABLE";
    case MERR_FACE_TOO_SMALL: return "MERR_FACE_TOO_SMALL";
    default: return "MERR_UNKNOWN";
    }
}
