// The feature parser: any bytes are a feature or a parse or version error; a feature it accepts writes back to
// exactly the same bytes.
#include "FuzzCheck.h"
#include "recognition/FaceFeature.h"

#include <array>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorvex::engine;
    Descriptor descriptor{};
    const int code = readFeature(data, static_cast<int64_t>(size), descriptor);
    Require(code == MERR_NONE || code == MERR_FEATURE_PARSE || code == MERR_FEATURE_VERSION,
            "the parser answers with one of its three codes");
    if (code != MERR_NONE)
        return 0;
    Require(size == kFeatureBytes, "an accepted feature has the record's size");
    std::array<uint8_t, kFeatureBytes> written{};
    writeFeature(descriptor, written);
    Require(std::memcmp(written.data(), data, kFeatureBytes) == 0, "an accepted feature writes back unchanged");
    return 0;
}
