// The names printed for the libraries' return codes.
#include "ErrorNames.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

// The codes run from MERR_NONE to MERR_FACE_TOO_SMALL without a gap: each needs a name of its own, or a message
// would call two failures by one name.
TEST(ErrorNameTest, EveryCodeOfTheLibrariesHasANameOfItsOwn)
{
    std::set<std::string> lNames;
    for (int32_t lCode = MERR_NONE; lCode <= MERR_FACE_TOO_SMALL; ++lCode) {
        const std::string lName = ErrorName(lCode);
        EXPECT_NE(lName, "MERR_UNKNOWN") << "code " << lCode;
        EXPECT_EQ(lName.rfind("MERR_", 0), 0u) << lName;
        EXPECT_TRUE(lNames.insert(lName).second) << lName << " names two codes";
    }
}

TEST(ErrorNameTest, FindsEachRowOfTheTableByItsCode)
{
    for (const TErrorName &lRow : kErrorNames)
        EXPECT_EQ(std::string(ErrorName(lRow.Code)), lRow.Name) << "code " << lRow.Code;
    EXPECT_EQ(std::string(ErrorName(MERR_MODEL_UNAVAILABLE)), "MERR_MODEL_UNAVAILABLE");
}

TEST(ErrorNameTest, CodesOutsideTheListAreUnknown)
{
    for (const int32_t lCode : {-1, MERR_FACE_TOO_SMALL + 1, INT32_MIN, INT32_MAX})
        EXPECT_EQ(std::string(ErrorName(lCode)), "MERR_UNKNOWN") << "code " << lCode;
}

}  // namespace
