// Base64: any text decodes or throws Base64Error; what decodes encodes and decodes back to the same bytes, and any
// bytes survive encoding and decoding.
#include "Base64.h"
#include "FuzzCheck.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    const std::vector<uint8_t> lBytes(aData, aData + aSize);
    Require(platform::Base64::Decode(platform::Base64::Encode(lBytes)) == lBytes, "bytes survive a round trip");
    try {
        const std::vector<uint8_t> lDecoded =
            platform::Base64::Decode(std::string_view(reinterpret_cast<const char *>(aData), aSize));
        Require(platform::Base64::Decode(platform::Base64::Encode(lDecoded)) == lDecoded,
                "decoded text survives a round trip");
    } catch (const platform::Base64Error &) {
    }
    return 0;
}
