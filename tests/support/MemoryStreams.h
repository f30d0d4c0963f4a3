// Bytes made into a memory stream, as the readers' tests hand pictures and headers to the platform's stream
// readers.
#pragma once

#include "MemoryStream.h"

#include <cstdint>
#include <vector>

namespace test_support {

// A stream holding aBytes, positioned at its start for reading.
inline platform::MemoryStream StreamOf(const std::vector<uint8_t> &aBytes)
{
    platform::MemoryStream lStream;
    lStream.Write(aBytes.data(), static_cast<int64_t>(aBytes.size()));
    lStream.SetPosition(0);
    return lStream;
}

}  // namespace test_support
