/*
 * Walks a folder tree and lists the regular files in it with their stamps, noting what was passed
 * over and why. WalkFolder takes folders from a stack, ReadFolder lists each one, and StampOf and
 * KeyOf give every listed file the stamp and path key that Refresh compares with the index.
 */
#include "PictureWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvex::cli::find {

namespace fs = std::filesystem;

namespace {

bool IsHidden(const fs::path &path)
{
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

// Lists one folder's entries in name order; false, with the reason, when the folder cannot be read.
bool ReadFolder(const fs::path &folder, std::vector<fs::path> &entries, std::string &error)
{
    std::error_code code;
    // Both the constructor and increment report through code, so a folder that fails halfway
    // counts as unreadable too.
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
        entries.push_back(it->path());
    if (code) {
        error = code.message();
        return false;
    }
    std::sort(entries.begin(), entries.end());
    return true;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::string &path, std::string &error)
{
    struct stat status {};
    // stat follows links, so a link to a regular file passes with the size and time of its target.
    if (::stat(path.c_str(), &status) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        error = "is a folder";
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "not a regular file";
        return std::nullopt;
    }
    return FileStamp{static_cast<int64_t>(status.st_size),
                     static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

std::string KeyOf(const fs::path &path)
{
    // Only the text is tidied, /p/./a/../b.jpg to /p/b.jpg; links are not resolved, so a file
    // reached by two paths has two keys.
    std::error_code code;
    const fs::path absolute = fs::absolute(path, code);
    return (code ? path : absolute).lexically_normal().string();
}

WalkResult WalkFolder(const std::string &folder, const std::function<bool(const fs::path &)> &quiet)
{
    WalkResult result;
    std::vector<fs::path> pending{fs::path(folder)};
    while (!pending.empty()) {
        const fs::path current = pending.back();
        pending.pop_back();
        std::vector<fs::path> entries;
        std::string error;
        if (!ReadFolder(current, entries, error)) {
            result.skipped.push_back(current.string() + ": skipped: " + error);
            continue;
        }
        for (const fs::path &entry : entries) {
            std::error_code code;
            // Tested first, so a hidden folder is never entered.
            if (IsHidden(entry)) {
                if (!quiet(entry))
                    result.skipped.push_back(entry.string() + ": skipped: hidden");
            } else if (fs::is_directory(fs::symlink_status(entry, code))) {
                // Only real folders get here, as symlink_status does not follow links; a link to a
                // folder is reported below instead, so it cannot lead the walk in circles.
                pending.push_back(entry);
            } else if (fs::is_directory(entry, code)) {
                result.skipped.push_back(entry.string() + ": skipped: a link to a folder");
            } else if (const std::optional<FileStamp> stamp = StampOf(entry.string(), error)) {
                result.files.push_back({entry.string(), KeyOf(entry), *stamp});
            } else {
                result.skipped.push_back(entry.string() + ": skipped: " + error);
            }
        }
    }
    // The stack takes the last folder first, so the files need sorting by shown path.
    std::sort(result.files.begin(), result.files.end(),
              [](const FoundFile &a, const FoundFile &b) { return a.shown < b.shown; });
    return result;
}

}  // namespace quorvex::cli::find
