#include "FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

bool FileExists(const std::string &path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

int OpenRegularFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            throw FileError("no such file");
        if (error == EACCES || error == EPERM)
            throw FileError("permission denied");
        throw FileError(std::strerror(error));
    }
    struct stat info {};
    const char *problem = ::fstat(fd, &info) != 0  ? "cannot be examined"
                          : S_ISDIR(info.st_mode)  ? "is a folder"
                          : !S_ISREG(info.st_mode) ? "not a regular file"
                                                   : nullptr;
    if (problem) {
        ::close(fd);
        throw FileError(problem);
    }
    return fd;
}

}  // namespace platform
