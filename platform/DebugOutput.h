// The system debugger output: each message goes to standard error as one line.
#pragma once

#include <string_view>

namespace platform {

void OutputDebugString(std::u16string_view aMessage);
void OutputDebugString(std::string_view aUtf8Message);

}  // namespace platform
