#include "FileSystem.h"

#include <filesystem>
#include <system_error>

namespace platform {

bool FileExists(const std::string &path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

} // namespace platform
