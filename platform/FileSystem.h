// File tests the analysis operations need.
#pragma once

#include <string>

namespace platform {

// True when a regular file of that name exists; symbolic links are followed.
bool FileExists(const std::string &path);

} // namespace platform
