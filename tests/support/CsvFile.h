// Label files of the evaluation data: comma-separated, one header line, no quoting.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvex::engine::testing {

// The rows after the header, each split at commas; a CR before the line end is dropped and empty lines skipped.
std::vector<std::vector<std::string>> ReadCsv(const std::filesystem::path &aFile);

}  // namespace quorvex::engine::testing
