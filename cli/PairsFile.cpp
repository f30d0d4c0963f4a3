/*
 * Reads a CSV list of picture pairs in two steps: ReadPairsText loads the whole file within its
 * limits, and ReadPairs splits the text into rows. ReadPairs takes one record at a time from
 * ParseRecord, which also tells where the next one starts, and keeps the line number by counting
 * the breaks it passes. A faulty row becomes a PairRow with an error, so that the others are still
 * read; only a file that is unusable as a whole throws.
 */
#include "PairsFile.h"

#include "FileSystem.h"
#include "Pictures.h"

#include <unistd.h>

#include <algorithm>

namespace quorvex::cli {

namespace {

constexpr size_t kMaxPairsFileBytes = size_t{64} << 20;

std::string Trim(const std::string &aText)
{
    const size_t lFirst = aText.find_first_not_of(" \t\r");
    if (lFirst == std::string::npos)
        return {};
    return aText.substr(lFirst, aText.find_last_not_of(" \t\r") - lFirst + 1);
}

struct Record {
    std::vector<std::string> fields;
    bool closed = true;  // false: a quoted field ran to the end of the text
    size_t end = 0;      // where the next record starts
};

// One record from `pos`: up to a line break outside quotes, or the end of the text.
Record ParseRecord(std::string_view aText, size_t aPos)
{
    Record record;
    std::string field;
    bool lQuoted = false;
    bool wasQuoted = false;
    const auto lFinishField = [&] {
        // Spaces inside quotes belong to the name and are kept; around an unquoted field they are
        // dropped.
        record.fields.push_back(wasQuoted ? field : Trim(field));
        field.clear();
        wasQuoted = false;
    };
    size_t i = aPos;
    for (; i < aText.size(); ++i) {
        const char c = aText[i];
        if (lQuoted) {
            // A doubled quote stands for one, so both are consumed here: "a ""b"".jpg" in quotes
            // yields a "b".jpg.
            if (c == '"' && i + 1 < aText.size() && aText[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                lQuoted = false;
            } else {
                field += c;
            }
        } else if (c == '\n' || (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n')) {
            i += c == '\r' ? 2 : 1;
            // A quote opens a field only when nothing but blanks came before it; in the middle of
            // an unquoted name it is an ordinary character. Text between a closing quote and the
            // next comma is dropped.
            break;
        } else if (c == '"' && Trim(field).empty()) {
            lQuoted = wasQuoted = true;
            field.clear();
        } else if (c == ',') {
            lFinishField();
        } else if (!wasQuoted) {
            field += c;
        }
    }
    // The last field has no comma after it. This also gives every record at least one field, which
    // RowOf relies on when it takes fields[0].
    lFinishField();
    record.closed = !lQuoted;
    record.end = std::min(i, aText.size());
    return record;
}

bool NamesAPicture(const std::vector<std::string> &aFields)
{
    for (size_t i = 0; i < aFields.size() && i < 2; ++i)
        if (IsPictureName(aFields[i]))
            return true;
    return false;
}

bool IsBlank(const Record &aRecord)
{
    return aRecord.closed && aRecord.fields.size() == 1 && aRecord.fields[0].empty();
}

PairRow RowOf(const Record &aRecord, int aLine)
{
    PairRow lRow;
    lRow.line = aLine;
    if (!aRecord.closed) {
        lRow.error = "line " + std::to_string(aLine) + ": a quoted field is not closed";
        return lRow;
    }
    lRow.a = aRecord.fields[0];
    lRow.b = aRecord.fields.size() > 1 ? aRecord.fields[1] : "";
    if (lRow.a.empty() || lRow.b.empty())
        lRow.error = "line " + std::to_string(aLine) + ": expected two picture names";
    return lRow;
}

}  // namespace

std::string ReadPairsText(const std::string &aPath)
{
    int lFd = -1;
    try {
        lFd = platform::OpenRegularFile(aPath);
    } catch (const platform::FileError &lError) {
        throw PairsFileError(lError.what());
    }
    std::string lText;
    char lBuffer[65536];
    ssize_t lGot = 0;
    // Stops soon after the limit is passed, so an endless or huge file costs little more than 64
    // MiB. lGot is then still positive, so the size test below reports it, not the read error.
    while ((lGot = ::read(lFd, lBuffer, sizeof lBuffer)) > 0 && lText.size() <= kMaxPairsFileBytes)
        lText.append(lBuffer, static_cast<size_t>(lGot));
    ::close(lFd);
    if (lGot < 0)
        throw PairsFileError("cannot be read");
    if (lText.size() > kMaxPairsFileBytes)
        throw PairsFileError("too large for a pairs file (over 64 MiB)");
    if (lText.find('\0') != std::string::npos)
        throw PairsFileError("a binary file, not a CSV pairs file");
    return lText;
}

std::vector<PairRow> ReadPairs(std::string_view aText)
{
    // Left in place, the mark would become part of the first picture's name.
    if (aText.substr(0, 3) == "\xEF\xBB\xBF")
        aText.remove_prefix(3);
    std::vector<PairRow> lRows;
    int lLine = 1;
    bool lFirstRow = true;
    for (size_t lPos = 0; lPos < aText.size();) {
        const Record lRecord = ParseRecord(aText, lPos);
        const int lStart = lLine;
        // A quote left open would swallow the rest of the file: that row ends with its line instead.
        const size_t lLineEnd = aText.find('\n', lPos);
        const size_t lEnd =
            lRecord.closed ? lRecord.end : (lLineEnd == std::string_view::npos ? aText.size() : lLineEnd + 1);
        lLine += static_cast<int>(std::count(aText.begin() + static_cast<std::ptrdiff_t>(lPos),
                                             aText.begin() + static_cast<std::ptrdiff_t>(lEnd), '\n'));
        lPos = lEnd;
        if (IsBlank(lRecord))
            continue;
        // Only the first row that is not blank can be a header. One with an open quote is not
        // taken as such, so its error is reported.
        const bool lHeader = lFirstRow && lRecord.closed && !NamesAPicture(lRecord.fields);
        lFirstRow = false;
        if (!lHeader)
            lRows.push_back(RowOf(lRecord, lStart));
    }
    return lRows;
}

}  // namespace quorvex::cli
