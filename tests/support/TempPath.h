// A path in the temporary folder that no other test process uses: ctest runs test cases as parallel processes,
// so a fixed file name would let one case overwrite or delete another's file.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

namespace test_support {

inline std::filesystem::path UniqueTempPath(const std::string &name)
{
    return std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name);
}

}  // namespace test_support
