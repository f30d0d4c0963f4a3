#include "Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvex::cli {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one (overlong forms, surrogates
// and code points above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view aText, size_t i)
{
    const auto lByte = [&](size_t k) { return static_cast<unsigned char>(aText[k]); };
    const unsigned char lLead = lByte(i);
    size_t lLength = 0;
    char32_t lCode = 0;
    if (lLead >= 0xC2 && lLead <= 0xDF) {
        lLength = 2;
        lCode = lLead & 0x1F;
    } else if (lLead >= 0xE0 && lLead <= 0xEF) {
        lLength = 3;
        lCode = lLead & 0x0F;
    } else if (lLead >= 0xF0 && lLead <= 0xF4) {
        lLength = 4;
        lCode = lLead & 0x07;
    } else {
        return 0;
    }
    if (i + lLength > aText.size())
        return 0;
    for (size_t k = 1; k < lLength; ++k) {
        if ((lByte(i + k) & 0xC0) != 0x80)
            return 0;
        lCode = lCode << 6 | (lByte(i + k) & 0x3F);
    }
    const bool lOverlong = (lLength == 3 && lCode < 0x800) || (lLength == 4 && lCode < 0x10000);
    const bool lSurrogate = lCode >= 0xD800 && lCode <= 0xDFFF;
    return lOverlong || lSurrogate || lCode > 0x10FFFF ? 0 : lLength;
}

void AppendCodeEscape(std::string &aOut, unsigned aCode)
{
    char lEscaped[8];
    std::snprintf(lEscaped, sizeof lEscaped, "\\u%04x", aCode);
    aOut += lEscaped;
}

// A byte that is not part of any UTF-8 character (a file name in Latin-1): in JSON, which can only hold text, the
// replacement character U+FFFD; in text the byte itself, written \xE9, so that two such names stay apart.
void AppendByte(std::string &aOut, unsigned char aByte, bool aJson)
{
    if (aJson) {
        aOut += "\\ufffd";
        return;
    }
    char lEscaped[8];
    std::snprintf(lEscaped, sizeof lEscaped, "\\x%02X", aByte);
    aOut += lEscaped;
}

// Control characters become escapes (\n, \u001b, ...), and so do backslashes, so that an escape in the output
// always stands for what it says; bytes that are not UTF-8 become \ufffd in JSON and \xE9 in text; in JSON also
// quotes, in text the C1 controls (U+0080 to U+009F), which some terminals obey.
std::string Escaped(std::string_view aUtf8, bool aJson)
{
    std::string lOut;
    for (size_t i = 0; i < aUtf8.size();) {
        const unsigned char c = static_cast<unsigned char>(aUtf8[i]);
        if (c >= 0x80) {
            const size_t lLength = Utf8SequenceLength(aUtf8, i);
            const bool lC1 = lLength == 2 && c == 0xC2 && static_cast<unsigned char>(aUtf8[i + 1]) < 0xA0;
            if (lLength == 0) {
                AppendByte(lOut, c, aJson);
                ++i;
            } else if (lC1 && !aJson) {
                AppendCodeEscape(lOut, static_cast<unsigned char>(aUtf8[i + 1]));
                i += lLength;
            } else {
                lOut.append(aUtf8.substr(i, lLength));
                i += lLength;
            }
            continue;
        }
        switch (c) {
        case '"': lOut += aJson ? "\\\"" : "\""; break;
        case '\\': lOut += "\\\\"; break;
        case '\n': lOut += "\\n"; break;
        case '\r': lOut += "\\r"; break;
        case '\t': lOut += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                AppendCodeEscape(lOut, c);
            else
                lOut += static_cast<char>(c);
        }
        ++i;
    }
    return lOut;
}

}  // namespace

std::string JsonString(std::string_view aUtf8)
{
    return "\"" + Escaped(aUtf8, true) + "\"";
}

std::string TextSafe(std::string_view aUtf8)
{
    return Escaped(aUtf8, false);
}

std::string JsonNumber(float aValue, int aDecimals)
{
    if (!std::isfinite(aValue))
        return "null";
    char lBuffer[64];
    const auto lResult = std::to_chars(lBuffer, lBuffer + sizeof lBuffer, aValue, std::chars_format::fixed, aDecimals);
    return std::string(lBuffer, lResult.ptr);
}

JsonObject &JsonObject::Member(std::string_view aKey, std::string_view aJson)
{
    if (FText.size() > 1)
        FText += ',';
    FText += JsonString(aKey);
    FText += ':';
    FText += aJson;
    return *this;
}

JsonObject &JsonObject::String(std::string_view aKey, std::string_view aValue)
{
    return Member(aKey, JsonString(aValue));
}

JsonObject &JsonObject::Integer(std::string_view aKey, int64_t aValue)
{
    return Member(aKey, std::to_string(aValue));
}

JsonObject &JsonObject::Number(std::string_view aKey, float aValue, int aDecimals)
{
    return Member(aKey, JsonNumber(aValue, aDecimals));
}

JsonObject &JsonObject::Boolean(std::string_view aKey, bool aValue)
{
    return Member(aKey, aValue ? "true" : "false");
}

JsonObject &JsonObject::Null(std::string_view aKey)
{
    return Member(aKey, "null");
}

JsonObject &JsonObject::Raw(std::string_view aKey, std::string_view aJson)
{
    return Member(aKey, aJson);
}

}  // namespace quorvex::cli
