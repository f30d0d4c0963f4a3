// The system debugger output: each message goes to standard error as one line.
#pragma once

#include <string_view>

namespace platform {

void OutputDebugString(std::u16string_view message);
void OutputDebugString(std::string_view utf8Message);

}  // namespace platform
