// Base64: any text decodes or throws Base64Error; what decodes encodes and decodes back to the same bytes, and any
// bytes survive encoding and decoding.
#include "Base64.h"
#include "FuzzCheck.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    Require(platform::Base64::Decode(platform::Base64::Encode(bytes)) == bytes, "bytes survive a round trip");
    try {
        const std::vector<uint8_t> decoded =
            platform::Base64::Decode(std::string_view(reinterpret_cast<const char *>(data), size));
        Require(platform::Base64::Decode(platform::Base64::Encode(decoded)) == decoded,
                "decoded text survives a round trip");
    } catch (const platform::Base64Error &) {
    }
    return 0;
}
