/*
 * Walks a folder tree and sorts what it finds into usable regular files and skipped entries with a
 * reason. WalkFolder keeps a stack of folders still to read: each is listed, its subfolders go
 * back on the stack, and its other entries are stamped or noted as skipped. Failures are returned
 * as values, so one unreadable folder or file costs a notice and the walk goes on.
 */
#include "PictureWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvex::collection {

namespace fs = std::filesystem;

namespace {

bool IsHidden(const fs::path &aPath)
{
    const std::string lName = aPath.filename().string();
    return !lName.empty() && lName[0] == '.';
}

// Lists one folder's entries in name order; false, with the reason, when the folder cannot be read.
bool ReadFolder(const fs::path &aFolder, std::vector<fs::path> &aEntries, std::string &aError)
{
    std::error_code lCode;
    // The error_code overloads report failures without throwing. An error midway leaves the names
    // read so far in aEntries, and WalkFolder drops them.
    for (fs::directory_iterator lIt(aFolder, lCode), lEnd; !lCode && lIt != lEnd; lIt.increment(lCode))
        aEntries.push_back(lIt->path());
    if (lCode) {
        aError = lCode.message();
        return false;
    }
    std::sort(aEntries.begin(), aEntries.end());
    return true;
}

}  // namespace

std::optional<FileStamp> StampOf(const std::string &aPath, FileProblem &aProblem, FileIdentity *aIdentity)
{
    struct stat lStatus {};
    if (::stat(aPath.c_str(), &lStatus) != 0) {
        // In the words the picture readers use for the same faults.
        aProblem = {Why::Unreadable, errno == ENOENT || errno == ENOTDIR ? "no such file"
                                     : errno == EACCES                   ? "permission denied"
                                                                         : std::strerror(errno)};
        return std::nullopt;
    }
    if (S_ISDIR(lStatus.st_mode)) {
        aProblem = {Why::IsFolder, {}};
        return std::nullopt;
    }
    if (!S_ISREG(lStatus.st_mode)) {
        aProblem = {Why::NotRegularFile, {}};
        return std::nullopt;
    }
    if (aIdentity)
        *aIdentity = {static_cast<uint64_t>(lStatus.st_dev), static_cast<uint64_t>(lStatus.st_ino)};
    // Nanoseconds since the epoch in one number: 2 s and 5 ns give 2000000005.
    return FileStamp{static_cast<int64_t>(lStatus.st_size),
                     static_cast<int64_t>(lStatus.st_mtim.tv_sec) * 1000000000 + lStatus.st_mtim.tv_nsec};
}

std::string KeyOf(const fs::path &aPath)
{
    std::error_code lCode;
    const fs::path lAbsolute = fs::absolute(aPath, lCode);
    // Purely textual: "/a/b/../c" becomes "/a/c" without a look at the disk, and links stay
    // unresolved. If absolute() fails, the path as given is normalised instead.
    return (lCode ? aPath : lAbsolute).lexically_normal().string();
}

WalkResult WalkFolder(const std::string &aFolder, const std::function<bool(const fs::path &)> &aQuiet)
{
    WalkResult lResult;
    std::vector<fs::path> lPending{fs::path(aFolder)};
    while (!lPending.empty()) {
        const fs::path lCurrent = lPending.back();
        lPending.pop_back();
        std::vector<fs::path> lEntries;
        std::string lError;
        if (!ReadFolder(lCurrent, lEntries, lError)) {
            lResult.skipped.push_back({Event::Skipped, lCurrent.string(), Why::Unreadable, lError});
            continue;
        }
        for (const fs::path &lEntry : lEntries) {
            std::error_code lCode;
            FileProblem lProblem;
            // Tested before the kind of entry, so a hidden folder is never entered.
            if (IsHidden(lEntry)) {
                if (!aQuiet(lEntry))
                    lResult.skipped.push_back({Event::Skipped, lEntry.string(), Why::Hidden, {}});
            } else if (fs::is_directory(fs::symlink_status(lEntry, lCode))) {
                // symlink_status doesn't follow links, so only real folders get here. A link to a
                // folder falls to the next branch, which keeps a link to a parent from making the
                // walk endless.
                lPending.push_back(lEntry);
            } else if (fs::is_directory(lEntry, lCode)) {
                lResult.skipped.push_back({Event::Skipped, lEntry.string(), Why::LinkToFolder, {}});
            } else if (FileIdentity lIdentity;
                       const std::optional<FileStamp> lStamp = StampOf(lEntry.string(), lProblem, &lIdentity)) {
                lResult.files.push_back({lEntry.string(), KeyOf(lEntry), *lStamp, lIdentity});
            } else {
                lResult.skipped.push_back({Event::Skipped, lEntry.string(), lProblem.why, lProblem.detail});
            }
        }
    }
    // The stack yields folders out of order, hence the sort. It compares bytes: "a-b/x" comes
    // before "a/x", since '-' is below '/'. The notices stay in walk order.
    std::sort(lResult.files.begin(), lResult.files.end(),
              [](const FoundFile &a, const FoundFile &b) { return a.shown < b.shown; });
    return lResult;
}

}  // namespace quorvex::collection
