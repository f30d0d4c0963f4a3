// Base64 text, RFC 4648 standard alphabet with "=" padding, broken into lines of 76 characters by CR LF.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Base64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Base64 {
public:
    // CR LF follows every 76 output characters, also when they end the data; never after a final padded group.
    static std::string Encode(const uint8_t *aData, size_t aSize);
    static std::string Encode(const std::vector<uint8_t> &aData) { return Encode(aData.data(), aData.size()); }
    // Skips CR and LF; any other character outside the alphabet, misplaced padding or a length that is not a
    // whole number of groups throws Base64Error.
    static std::vector<uint8_t> Decode(std::string_view aText);
};

}  // namespace platform
