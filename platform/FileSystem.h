// File tests the analysis operations need.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// The extension of a file name with its dot, in lower case ("" when there is none).
std::string LowerExtension(const std::string &aPath);

// True when a regular file of that name exists; symbolic links are followed.
bool FileExists(const std::string &aPath);

// A path that cannot be read as a file; the message says what it is, without the path.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens a regular file for reading and returns its descriptor (the caller closes it). Never waits: a FIFO would
// block an ordinary open. Throws FileError: "no such file", "is a folder", "not a regular file" (a FIFO, a device),
// "permission denied", or the system's reason.
int OpenRegularFile(const std::string &aPath);

}  // namespace platform
