#include "Base64.h"

#include <array>

namespace platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;
constexpr int kInvalid = -1;
constexpr int kPad = -2;

constexpr std::array<int, 256> MakeDecodeTable()
{
    std::array<int, 256> table{};
    table.fill(kInvalid);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    table['='] = kPad;
    return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

std::string Describe(char c, size_t position)
{
    const auto byte = static_cast<unsigned char>(c);
    std::string shown = byte >= 0x20 && byte < 0x7F ? std::string("'") + c + "'" : "byte " + std::to_string(byte);
    return shown + " at offset " + std::to_string(position);
}

}  // namespace

std::string Base64::Encode(const uint8_t *data, size_t size)
{
    std::string text;
    text.reserve((size + 2) / 3 * 4 + (size / 57 + 1) * 2);
    size_t lineUsed = 0;
    for (size_t i = 0; i < size; i += 3) {
        const size_t n = std::min<size_t>(3, size - i);
        const uint32_t group = static_cast<uint32_t>(data[i]) << 16 |
                               (n > 1 ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) | (n > 2 ? data[i + 2] : 0);
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 63];
        text += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += n > 2 ? kAlphabet[group & 63] : '=';
        lineUsed += 4;
        // A full line ends with CR LF, the last one too, unless its final group is padded.
        if (lineUsed == kLineLength && n == 3) {
            text += "\r\n";
            lineUsed = 0;
        }
    }
    return text;
}

std::vector<uint8_t> Base64::Decode(std::string_view text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::array<int, 4> group{};
    size_t filled = 0;
    size_t padding = 0;
    for (size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '\r' || c == '\n')
            continue;
        const int value = kDecodeTable[static_cast<unsigned char>(c)];
        if (value == kInvalid)
            throw Base64Error("Base64 text holds " + Describe(c, pos) + ", which is outside the alphabet");
        if (padding > 0 && value != kPad)
            throw Base64Error("Base64 text continues after its padding at offset " + std::to_string(pos));
        if (value == kPad) {
            if (filled < 2)
                throw Base64Error("Base64 padding '=' misplaced at offset " + std::to_string(pos));
            ++padding;
        }
        group[filled++] = value;
        if (filled < 4)
            continue;
        const uint32_t bits = static_cast<uint32_t>(group[0]) << 18 | static_cast<uint32_t>(group[1]) << 12 |
                              (padding < 2 ? static_cast<uint32_t>(group[2]) << 6 : 0) |
                              (padding < 1 ? static_cast<uint32_t>(group[3]) : 0);
        // Bits below the last encoded byte must be zero, or two texts would decode to the same bytes.
        if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0))
            throw Base64Error("Base64 group before offset " + std::to_string(pos) +
                              " has stray bits under its padding");
        bytes.push_back(static_cast<uint8_t>(bits >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
        if (padding < 1)
            bytes.push_back(static_cast<uint8_t>(bits));
        filled = 0;
    }
    if (filled != 0)
        throw Base64Error("Base64 text length is not a whole number of 4-character groups (" + std::to_string(filled) +
                          " characters left over)");
    return bytes;
}

}  // namespace platform
