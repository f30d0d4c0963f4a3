// The pairs file of `compare --pairs`: CSV whose first two columns name two pictures.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::cli {

struct PairRow {
    int line = 0;   // 1-based line number in the file where the row starts
    std::string a;  // as far as the row names them
    std::string b;
    std::string error;  // not empty: the row cannot be used, and why
};

// A pairs file that cannot be used at all; the message says why, without the file name.
class PairsFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of the pairs file at `path`. Throws PairsFileError for a path that is no regular file (never waiting
// on a FIFO), an unreadable file, one over 64 MiB, and binary data (a NUL byte).
std::string ReadPairsText(const std::string &aPath);

// Reads every non-blank row, as RFC 4180 has it: fields may be quoted ("a, b.jpg", "" for a quote) and quoted
// fields may hold line breaks. Columns after the second are ignored. The first row is a header, and skipped, when
// neither of its first two fields names a picture file. A leading UTF-8 byte order mark and CR LF line ends are
// accepted. A quote left open is reported on its row, and reading goes on at the next line.
std::vector<PairRow> ReadPairs(std::string_view aText);

}  // namespace quorvex::cli
