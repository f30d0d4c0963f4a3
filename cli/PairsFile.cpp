#include "PairsFile.h"

#include "FileSystem.h"
#include "Pictures.h"

#include <unistd.h>

#include <algorithm>

namespace quorvex::cli {

namespace {

constexpr size_t kMaxPairsFileBytes = size_t{64} << 20;

std::string Trim(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

struct Record {
    std::vector<std::string> fields;
    bool closed = true;  // false: a quoted field ran to the end of the text
    size_t end = 0;      // where the next record starts
};

// One record from `pos`: up to a line break outside quotes, or the end of the text.
Record ParseRecord(std::string_view text, size_t pos)
{
    Record record;
    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    const auto finishField = [&] {
        record.fields.push_back(wasQuoted ? field : Trim(field));
        field.clear();
        wasQuoted = false;
    };
    size_t i = pos;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            i += c == '\r' ? 2 : 1;
            break;
        } else if (c == '"' && Trim(field).empty()) {
            quoted = wasQuoted = true;
            field.clear();
        } else if (c == ',') {
            finishField();
        } else if (!wasQuoted) {
            field += c;
        }
    }
    finishField();
    record.closed = !quoted;
    record.end = std::min(i, text.size());
    return record;
}

bool NamesAPicture(const std::vector<std::string> &fields)
{
    for (size_t i = 0; i < fields.size() && i < 2; ++i)
        if (IsPictureName(fields[i]))
            return true;
    return false;
}

bool IsBlank(const Record &record)
{
    return record.closed && record.fields.size() == 1 && record.fields[0].empty();
}

PairRow RowOf(const Record &record, int line)
{
    PairRow row;
    row.line = line;
    if (!record.closed) {
        row.error = "line " + std::to_string(line) + ": a quoted field is not closed";
        return row;
    }
    row.a = record.fields[0];
    row.b = record.fields.size() > 1 ? record.fields[1] : "";
    if (row.a.empty() || row.b.empty())
        row.error = "line " + std::to_string(line) + ": expected two picture names";
    return row;
}

}  // namespace

std::string ReadPairsText(const std::string &path)
{
    int fd = -1;
    try {
        fd = platform::OpenRegularFile(path);
    } catch (const platform::FileError &error) {
        throw PairsFileError(error.what());
    }
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxPairsFileBytes)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    if (got < 0)
        throw PairsFileError("cannot be read");
    if (text.size() > kMaxPairsFileBytes)
        throw PairsFileError("too large for a pairs file (over 64 MiB)");
    if (text.find('\0') != std::string::npos)
        throw PairsFileError("a binary file, not a CSV pairs file");
    return text;
}

std::vector<PairRow> ReadPairs(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<PairRow> rows;
    int line = 1;
    bool firstRow = true;
    for (size_t pos = 0; pos < text.size();) {
        const Record record = ParseRecord(text, pos);
        const int start = line;
        // A quote left open would swallow the rest of the file: that row ends with its line instead.
        const size_t lineEnd = text.find('\n', pos);
        const size_t end = record.closed ? record.end : (lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
        line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(pos),
                                            text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
        pos = end;
        if (IsBlank(record))
            continue;
        const bool header = firstRow && record.closed && !NamesAPicture(record.fields);
        firstRow = false;
        if (!header)
            rows.push_back(RowOf(record, start));
    }
    return rows;
}

}  // namespace quorvex::cli
