/*
 * Answers questions about paths and opens files for reading, keeping no state. The existence test
 * reports a failed lookup as false, while opening throws a FileError with a short reason.
 */
#include "FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

std::string LowerExtension(const std::string &aPath)
{
    std::string lExt = std::filesystem::path(aPath).extension().string();
    // tolower is undefined for negative values other than EOF, so each byte passes as unsigned
    // char.
    std::transform(lExt.begin(), lExt.end(), lExt.begin(), [](unsigned char c) { return std::tolower(c); });
    return lExt;
}

bool FileExists(const std::string &aPath)
{
    std::error_code lError;
    return !aPath.empty() && std::filesystem::is_regular_file(std::filesystem::path(aPath), lError);
}

int OpenRegularFile(const std::string &aPath)
{
    const int lFd = ::open(aPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (lFd < 0) {
        const int lError = errno;
        if (lError == ENOENT || lError == ENOTDIR)
            throw FileError("no such file");
        if (lError == EACCES || lError == EPERM)
            throw FileError("permission denied");
        throw FileError(std::strerror(lError));
    }
    // The type is checked on the open descriptor, not the path, so the answer concerns the very
    // file that is returned even if the path changes meanwhile.
    struct stat lInfo {};
    const char *lProblem = ::fstat(lFd, &lInfo) != 0 ? "cannot be examined"
                           : S_ISDIR(lInfo.st_mode)  ? "is a folder"
                           : !S_ISREG(lInfo.st_mode) ? "not a regular file"
                                                     : nullptr;
    if (lProblem) {
        ::close(lFd);
        throw FileError(lProblem);
    }
    return lFd;
}

}  // namespace platform
