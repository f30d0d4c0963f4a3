// The files under the folders a search names.
#pragma once

#include "Notice.h"
#include "Store.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::collection {

// Which file a path leads to, whatever the path: the same file reached through two places (overlapping folders, a
// link, a hard link) is one picture.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FileIdentity &) const = default;
};

// Names are the file system's bytes throughout, whether or not they are UTF-8.
struct FoundFile {
    std::string shown;  // as the user reads it: the folder as named, joined with the path below it
    std::string key;    // absolute and lexically normal: the index's key
    FileStamp stamp;
    FileIdentity identity;
};

struct WalkResult {
    std::vector<FoundFile> files;  // in the order of their shown paths
    std::vector<Notice> skipped;   // the entries passed over and why
};

// Why a file cannot be used.
struct FileProblem {
    Why why = Why::None;
    std::string detail;
};

// The file's size and modification time (following links), and which file it is; nullopt, with the reason, when
// it cannot be read.
std::optional<FileStamp> StampOf(const std::string &aPath, FileProblem &aProblem, FileIdentity *aIdentity = nullptr);
// The absolute, lexically normal form of path.
std::string KeyOf(const std::filesystem::path &aPath);

// Every regular file under `folder`, recursively. Hidden entries (a name starting with '.'), folders that
// cannot be read, links to folders and special files are skipped with a notice; `quiet` names hidden files
// that are skipped without one (the index's own files).
WalkResult WalkFolder(const std::string &aFolder, const std::function<bool(const std::filesystem::path &)> &aQuiet);

}  // namespace quorvex::collection
