/*
 * Converts bytes to Base64 text and back. Encode turns each three bytes into four characters and
 * breaks the lines. Decode looks each character up in a table built from the same alphabet,
 * gathers four values, then checks and unpacks the group. Decoding is strict: malformed text
 * throws Base64Error and no partial result is returned.
 */
#include "Base64.h"

#include <array>

namespace platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;
constexpr int kInvalid = -1;
constexpr int kPad = -2;

// Inverts kAlphabet at compile time. The negative markers cannot collide with the real values 0 to
// 63.
constexpr std::array<int, 256> MakeDecodeTable()
{
    std::array<int, 256> lTable{};
    lTable.fill(kInvalid);
    for (int i = 0; i < 64; ++i)
        lTable[static_cast<unsigned char>(kAlphabet[i])] = i;
    lTable['='] = kPad;
    return lTable;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

std::string Describe(char c, size_t aPosition)
{
    const auto lByte = static_cast<unsigned char>(c);
    std::string lShown = lByte >= 0x20 && lByte < 0x7F ? std::string("'") + c + "'" : "byte " + std::to_string(lByte);
    return lShown + " at offset " + std::to_string(aPosition);
}

}  // namespace

std::string Base64::Encode(const uint8_t *aData, size_t aSize)
{
    std::string lText;
    // An upper bound, so appending never reallocates: 57 bytes fill one 76-character line, and for
    // them this reserves 76 + 4 where 78 are used.
    lText.reserve((aSize + 2) / 3 * 4 + (aSize / 57 + 1) * 2);
    size_t lLineUsed = 0;
    for (size_t i = 0; i < aSize; i += 3) {
        const size_t n = std::min<size_t>(3, aSize - i);
        // Missing bytes count as zero, which leaves the unused low bits clear as Decode demands.
        // The single byte 0x41 gives 0x410000, hence "QQ==".
        const uint32_t lGroup = static_cast<uint32_t>(aData[i]) << 16 |
                                (n > 1 ? static_cast<uint32_t>(aData[i + 1]) << 8 : 0) | (n > 2 ? aData[i + 2] : 0);
        lText += kAlphabet[lGroup >> 18];
        lText += kAlphabet[(lGroup >> 12) & 63];
        lText += n > 1 ? kAlphabet[(lGroup >> 6) & 63] : '=';
        lText += n > 2 ? kAlphabet[lGroup & 63] : '=';
        lLineUsed += 4;
        // A full line ends with CR LF, the last one too, unless its final group is padded.
        if (lLineUsed == kLineLength && n == 3) {
            lText += "\r\n";
            lLineUsed = 0;
        }
    }
    return lText;
}

std::vector<uint8_t> Base64::Decode(std::string_view aText)
{
    std::vector<uint8_t> lBytes;
    lBytes.reserve(aText.size() / 4 * 3);
    std::array<int, 4> lGroup{};
    size_t lFilled = 0;
    size_t lPadding = 0;
    for (size_t lPos = 0; lPos < aText.size(); ++lPos) {
        const char c = aText[lPos];
        if (c == '\r' || c == '\n')
            continue;
        const int lValue = kDecodeTable[static_cast<unsigned char>(c)];
        if (lValue == kInvalid)
            throw Base64Error("Base64 text holds " + Describe(c, lPos) + ", which is outside the alphabet");
        // lPadding is not reset between groups, so a padded group has to be the last one.
        if (lPadding > 0 && lValue != kPad)
            throw Base64Error("Base64 text continues after its padding at offset " + std::to_string(lPos));
        if (lValue == kPad) {
            // A group needs two real characters to carry one byte. This also rejects a further '='
            // after a padded group, because lFilled is then 0 again.
            if (lFilled < 2)
                throw Base64Error("Base64 padding '=' misplaced at offset " + std::to_string(lPos));
            ++lPadding;
        }
        lGroup[lFilled++] = lValue;
        if (lFilled < 4)
            continue;
        // A padded slot holds kPad, a negative number that would set high bits, so it is left out.
        // "QQ==" gives 0x410000 and passes the check below; "QR==" gives 0x411000 and throws.
        const uint32_t lBits = static_cast<uint32_t>(lGroup[0]) << 18 | static_cast<uint32_t>(lGroup[1]) << 12 |
                               (lPadding < 2 ? static_cast<uint32_t>(lGroup[2]) << 6 : 0) |
                               (lPadding < 1 ? static_cast<uint32_t>(lGroup[3]) : 0);
        // Bits below the last encoded byte must be zero, or two texts would decode to the same bytes.
        if ((lPadding == 1 && (lBits & 0xFF) != 0) || (lPadding == 2 && (lBits & 0xFFFF) != 0))
            throw Base64Error("Base64 group before offset " + std::to_string(lPos) +
                              " has stray bits under its padding");
        lBytes.push_back(static_cast<uint8_t>(lBits >> 16));
        if (lPadding < 2)
            lBytes.push_back(static_cast<uint8_t>(lBits >> 8));
        if (lPadding < 1)
            lBytes.push_back(static_cast<uint8_t>(lBits));
        lFilled = 0;
    }
    if (lFilled != 0)
        throw Base64Error("Base64 text length is not a whole number of 4-character groups (" + std::to_string(lFilled) +
                          " characters left over)");
    return lBytes;
}

}  // namespace platform
