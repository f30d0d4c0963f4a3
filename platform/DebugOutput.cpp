/*
 * Turns debug messages into single lines on standard error. UTF-16 text is first converted to
 * UTF-8 and passed to the byte overload, which does the writing, so both kinds of message get the
 * same line handling. No state is kept between calls.
 */
#include "DebugOutput.h"

#include <cstdio>
#include <string>

namespace platform {

namespace {

// Bits go out in groups of six behind a lead byte that tells the length: U+00E9 becomes C3 A9.
// Surrogates are not rejected here; the caller replaces lone ones first.
void AppendUtf8(std::string &aOut, char32_t c)
{
    if (c < 0x80) {
        aOut += static_cast<char>(c);
    } else if (c < 0x800) {
        aOut += static_cast<char>(0xC0 | (c >> 6));
        aOut += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        aOut += static_cast<char>(0xE0 | (c >> 12));
        aOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        aOut += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        aOut += static_cast<char>(0xF0 | (c >> 18));
        aOut += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        aOut += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        aOut += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Unpaired surrogates become U+FFFD so that the line stays valid UTF-8.
std::string ToUtf8(std::u16string_view aText)
{
    std::string lOut;
    lOut.reserve(aText.size());
    for (size_t i = 0; i < aText.size(); ++i) {
        const char16_t lUnit = aText[i];
        if (lUnit >= 0xD800 && lUnit <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 &&
            aText[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra increment
            // then skips the second half.
            AppendUtf8(lOut, 0x10000 + ((char32_t(lUnit) - 0xD800) << 10) + (char32_t(aText[i + 1]) - 0xDC00));
            ++i;
        } else if (lUnit >= 0xD800 && lUnit <= 0xDFFF) {
            AppendUtf8(lOut, 0xFFFD);
        } else {
            AppendUtf8(lOut, lUnit);
        }
    }
    return lOut;
}

}  // namespace

void OutputDebugString(std::u16string_view aMessage)
{
    OutputDebugString(std::string_view(ToUtf8(aMessage)));
}

// One message is one line: embedded line breaks would split it, so they become spaces.
void OutputDebugString(std::string_view aUtf8Message)
{
    std::string lLine(aUtf8Message);
    for (char &c : lLine)
        if (c == '\n' || c == '\r')
            c = ' ';
    lLine += '\n';
    std::fwrite(lLine.data(), 1, lLine.size(), stderr);
    std::fflush(stderr);
}

}  // namespace platform
