// The pairs CSV reader: any text gives rows in line order, each with two picture names or a reason why not.
#include "FuzzCheck.h"
#include "PairsFile.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    const std::string_view lText(reinterpret_cast<const char *>(aData), aSize);
    int lPrevious = 0;
    for (const quorvex::cli::PairRow &lRow : quorvex::cli::ReadPairs(lText)) {
        Require(lRow.line > lPrevious, "rows come in line order");
        lPrevious = lRow.line;
        Require(lRow.error.empty() == (!lRow.a.empty() && !lRow.b.empty()), "a row has two names or an error");
    }
    return 0;
}
