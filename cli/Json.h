// Just enough JSON to write one object per line: properly escaped strings, numbers, Booleans, arrays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::cli {

// A JSON string literal with its quotes. Control characters, quotes and backslashes are escaped; bytes that are
// not valid UTF-8 become U+FFFD, so that the output is always valid JSON.
std::string JsonString(std::string_view aUtf8);
// Text for a terminal: control characters (C1 included) escaped as in JSON and bytes that are not UTF-8 as
// \ufffd, so that a file name cannot send escape sequences to the terminal; quotes and backslashes stay.
std::string TextSafe(std::string_view aUtf8);
// The value with `decimals` places (rounded to nearest, ties to even, as printf does); NaN and infinities, which
// JSON lacks, give null.
std::string JsonNumber(float aValue, int aDecimals);

// Builds one object, members in the order they are added.
class JsonObject {
public:
    JsonObject &String(std::string_view aKey, std::string_view aValue);
    JsonObject &Integer(std::string_view aKey, int64_t aValue);
    JsonObject &Number(std::string_view aKey, float aValue, int aDecimals);
    JsonObject &Boolean(std::string_view aKey, bool aValue);
    JsonObject &Null(std::string_view aKey);
    // value must already be JSON text (an array or object built elsewhere).
    JsonObject &Raw(std::string_view aKey, std::string_view aJson);

    std::string Text() const { return FText + "}"; }

private:
    JsonObject &Member(std::string_view aKey, std::string_view aJson);

    std::string FText = "{";
};

}  // namespace quorvex::cli
