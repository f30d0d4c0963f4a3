#include "PairsFile.h"

#include "Pictures.h"

#include <optional>

namespace quorvex::cli {

namespace {

std::string Trim(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits one CSV line into fields; nullopt when a quoted field is not closed.
std::optional<std::vector<std::string>> SplitCsvLine(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && Trim(field).empty()) {
            quoted = wasQuoted = true;
            field.clear();
        } else if (c == ',') {
            fields.push_back(wasQuoted ? field : Trim(field));
            field.clear();
            wasQuoted = false;
        } else if (!wasQuoted) {
            field += c;
        }
    }
    if (quoted)
        return std::nullopt;
    fields.push_back(wasQuoted ? field : Trim(field));
    return fields;
}

bool NamesAPicture(const std::vector<std::string> &fields)
{
    for (size_t i = 0; i < fields.size() && i < 2; ++i)
        if (IsPictureName(fields[i]))
            return true;
    return false;
}

} // namespace

std::vector<PairRow> ReadPairs(std::istream &in)
{
    std::vector<PairRow> rows;
    std::string line;
    int lineNumber = 0;
    bool firstRow = true;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (Trim(line).empty())
            continue;

        PairRow row;
        row.line = lineNumber;
        const std::optional<std::vector<std::string>> fields = SplitCsvLine(line);
        if (!fields) {
            row.error = "line " + std::to_string(lineNumber) + ": a quoted field is not closed";
        } else {
            row.a = (*fields)[0];
            row.b = fields->size() > 1 ? (*fields)[1] : "";
            if (row.a.empty() || row.b.empty())
                row.error = "line " + std::to_string(lineNumber) + ": expected two picture names";
        }
        const bool header = firstRow && fields && !NamesAPicture(*fields);
        firstRow = false;
        if (!header)
            rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace quorvex::cli
