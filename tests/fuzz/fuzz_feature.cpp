// The feature parser: any bytes are a feature or a parse or version error; a feature it accepts writes back to
// exactly the same bytes.
#include "FuzzCheck.h"
#include "recognition/FaceFeature.h"

#include <array>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    using namespace quorvex::engine;
    Descriptor lDescriptor{};
    const int lCode = ReadFeature(aData, static_cast<int64_t>(aSize), lDescriptor);
    Require(lCode == MERR_NONE || lCode == MERR_FEATURE_PARSE || lCode == MERR_FEATURE_VERSION,
            "the parser answers with one of its three codes");
    if (lCode != MERR_NONE)
        return 0;
    Require(aSize == kFeatureBytes, "an accepted feature has the record's size");
    std::array<uint8_t, kFeatureBytes> lWritten{};
    WriteFeature(lDescriptor, lWritten);
    Require(std::memcmp(lWritten.data(), aData, kFeatureBytes) == 0, "an accepted feature writes back unchanged");
    return 0;
}
