// A path in the temporary folder that no other test process uses: ctest runs test cases as parallel processes,
// so a fixed file name would let one case overwrite or delete another's file.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

namespace test_support {

inline std::filesystem::path UniqueTempPath(const std::string &aName)
{
    return std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + aName);
}

}  // namespace test_support
