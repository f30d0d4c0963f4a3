#include "Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvex::cli {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one (overlong forms, surrogates
// and code points above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(i + k) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

void AppendCodeEscape(std::string &out, unsigned code)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
    out += escaped;
}

// Control characters become escapes (\n, \u001b, ...) and bytes that are not UTF-8 become \ufffd; in JSON also
// quotes and backslashes, in text the C1 controls (U+0080 to U+009F), which some terminals obey.
std::string Escaped(std::string_view utf8, bool json)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80) {
            const size_t length = Utf8SequenceLength(utf8, i);
            const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0;
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else if (c1 && !json) {
                AppendCodeEscape(out, static_cast<unsigned char>(utf8[i + 1]));
                i += length;
            } else {
                out.append(utf8.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += json ? "\\\"" : "\""; break;
        case '\\': out += json ? "\\\\" : "\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                AppendCodeEscape(out, c);
            else
                out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

}  // namespace

std::string JsonString(std::string_view utf8)
{
    return "\"" + Escaped(utf8, true) + "\"";
}

std::string TextSafe(std::string_view utf8)
{
    return Escaped(utf8, false);
}

std::string JsonNumber(float value, int decimals)
{
    if (!std::isfinite(value))
        return "null";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

JsonObject &JsonObject::Member(std::string_view key, std::string_view json)
{
    if (text_.size() > 1)
        text_ += ',';
    text_ += JsonString(key);
    text_ += ':';
    text_ += json;
    return *this;
}

JsonObject &JsonObject::String(std::string_view key, std::string_view value)
{
    return Member(key, JsonString(value));
}

JsonObject &JsonObject::Integer(std::string_view key, int64_t value)
{
    return Member(key, std::to_string(value));
}

JsonObject &JsonObject::Number(std::string_view key, float value, int decimals)
{
    return Member(key, JsonNumber(value, decimals));
}

JsonObject &JsonObject::Boolean(std::string_view key, bool value)
{
    return Member(key, value ? "true" : "false");
}

JsonObject &JsonObject::Null(std::string_view key)
{
    return Member(key, "null");
}

JsonObject &JsonObject::Raw(std::string_view key, std::string_view json)
{
    return Member(key, json);
}

}  // namespace quorvex::cli
