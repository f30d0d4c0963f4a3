// The pairs file of `compare --pairs`: CSV whose first two columns name two pictures.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace quorvex::cli {

struct PairRow {
    int line = 0;       // 1-based line number in the file
    std::string a;
    std::string b;
    std::string error;  // not empty: the row cannot be used, and why
};

// Reads every non-blank row. Fields may be quoted ("a, b.jpg", "" for a quote); columns after the second are
// ignored. The first row is a header, and skipped, when neither of its first two fields names a picture file.
// A leading UTF-8 byte order mark and CR LF line ends are accepted.
std::vector<PairRow> ReadPairs(std::istream &in);

} // namespace quorvex::cli
