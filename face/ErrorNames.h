// Names of the vendor libraries' return codes, for messages meant for people ("MERR_MODEL_UNAVAILABLE"
// says more than "code 7"). The wrapper itself only tests codes against 0.
#pragma once

#include "ErrorDefs.h"

#include <cstdint>

struct TErrorName {
    int32_t Code;
    const char *Name;
};

// Every code of ErrorDefs.h with its name. The preprocessor spells each name from its enumerator, so that a name
// cannot differ from its code; a code added to ErrorDefs.h gets its row here.
#define QUORVEX_ERROR_NAME(ACode) (TErrorName{ACode, #ACode})
inline constexpr TErrorName kErrorNames[] = {
    QUORVEX_ERROR_NAME(MERR_NONE),
    QUORVEX_ERROR_NAME(MERR_INVALID_PARAM),
    QUORVEX_ERROR_NAME(MERR_NO_MEMORY),
    QUORVEX_ERROR_NAME(MERR_UNSUPPORTED_IMAGE),
    QUORVEX_ERROR_NAME(MERR_BAD_STATE),
    QUORVEX_ERROR_NAME(MERR_FEATURE_PARSE),
    QUORVEX_ERROR_NAME(MERR_FEATURE_VERSION),
    QUORVEX_ERROR_NAME(MERR_MODEL_UNAVAILABLE),
    QUORVEX_ERROR_NAME(MERR_FACE_TOO_SMALL),
};
#undef QUORVEX_ERROR_NAME

// The name of an ErrorDefs.h code from kErrorNames, e.g. "MERR_NONE" for 0; "MERR_UNKNOWN" for any other value.
// The text is static: never freed, valid for the whole run.
const char *ErrorName(int32_t ACode);
