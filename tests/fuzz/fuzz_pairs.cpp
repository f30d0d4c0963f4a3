// The pairs CSV reader: any text gives rows in line order, each with two picture names or a reason why not.
#include "FuzzCheck.h"
#include "PairsFile.h"

#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    int previous = 0;
    for (const quorvex::cli::PairRow &row : quorvex::cli::ReadPairs(in)) {
        Require(row.line > previous, "rows come in line order");
        previous = row.line;
        Require(row.error.empty() == (!row.a.empty() && !row.b.empty()), "a row has two names or an error");
    }
    return 0;
}
