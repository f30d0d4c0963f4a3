// The names printed for the libraries' return codes.
#include "ErrorNames.h"

#include "ErrorDefs.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct TCodeName {
    int32_t Code;
    const char *Name;
};

TEST(ErrorNameTest, NamesEveryCodeOfTheLibraries)
{
    const TCodeName lTable[] = {
        {MERR_NONE, "MERR_NONE"},
        {MERR_INVALID_PARAM, "MERR_INVALID_PARAM"},
        {MERR_NO_MEMORY, "MERR_NO_MEMORY"},
        {MERR_UNSUPPORTED_IMAGE, "MERR_UNSUPPORTED_IMAGE"},
        {MERR_BAD_STATE, "MERR_BAD_STATE"},
        {MERR_FEATURE_PARSE, "MERR_FEATURE_PARSE"},
        {MERR_FEATURE_VERSION, "MERR_FEATURE_VERSION"},
        {MERR_MODEL_UNAVAILABLE, "MERR_MODEL_UNAVAILABLE"},
        {MERR_FACE_TOO_SMALL, "MERR_FACE_TOO_SMALL"},
    };
    for (const TCodeName &lRow : lTable)
        EXPECT_EQ(std::string(ErrorName(lRow.Code)), lRow.Name) << "code " << lRow.Code;
}

TEST(ErrorNameTest, CodesOutsideTheListAreUnknown)
{
    for (const int32_t lCode : {-1, MERR_FACE_TOO_SMALL + 1, INT32_MIN, INT32_MAX})
        EXPECT_EQ(std::string(ErrorName(lCode)), "MERR_UNKNOWN") << "code " << lCode;
}

}  // namespace
