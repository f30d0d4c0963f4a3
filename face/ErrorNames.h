// Names of the vendor libraries' return codes, for messages meant for people ("MERR_MODEL_UNAVAILABLE"
// says more than "code 7"). The wrapper itself only tests codes against 0.
#pragma once

#include <cstdint>

// The name of an ErrorDefs.h code, e.g. "MERR_NONE" for 0; "MERR_UNKNOWN" for any other value. The text is
// static: never freed, valid for the whole run.
const char *ErrorName(int32_t ACode);
