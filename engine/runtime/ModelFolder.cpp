/*
 * Keeps one process-wide folder choice behind a mutex and falls back to a search when none is set.
 * The setter only stores the path, without checking that it exists; the search runs afresh on each
 * lookup, so its answer can change between calls.
 */
#include "runtime/ModelFolder.h"

#include "model_folder.h"
#include "runtime/LibrarySupport.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace quorvex::engine {
namespace {

std::mutex sFolderMutex;
std::filesystem::path sChosenFolder;  // empty: the default places

std::filesystem::path ExecutableDir()
{
    std::error_code lError;
    const auto lExe = std::filesystem::read_symlink("/proc/self/exe", lError);
    // The error_code overloads report failure without throwing; an unreadable link makes the
    // working directory stand in.
    return lError ? std::filesystem::current_path(lError) : lExe.parent_path();
}

std::filesystem::path DefaultFolder()
{
    if (const char *lEnv = std::getenv("QUORVEX_MODELS"); lEnv && *lEnv)
        return lEnv;
    const auto lDir = ExecutableDir();
    const std::vector<std::filesystem::path> lCandidates{lDir / "models", lDir / ".." / "share" / "quorvex" / "models"};
    for (const auto &lCandidate : lCandidates) {
        // A candidate that can't be examined counts as not a directory, and the search goes on.
        std::error_code lError;
        if (std::filesystem::is_directory(lCandidate, lError))
            return lCandidate;
    }
    return lCandidates.front();
}

}  // namespace

std::filesystem::path ModelFolder()
{
    {
        // The copy is made under the lock, which is released before the default search touches the
        // file system.
        std::lock_guard lLock(sFolderMutex);
        if (!sChosenFolder.empty())
            return sChosenFolder;
    }
    return DefaultFolder();
}

}  // namespace quorvex::engine

MRESULT FaceEngine_SetModelFolder(const char *aSzFolder)
{
    using namespace quorvex::engine;
    return MappedCall([&] {
        // Null or an empty string gives an empty path, which brings back the default search.
        std::filesystem::path lFolder = aSzFolder ? std::filesystem::path(aSzFolder) : std::filesystem::path();
        std::lock_guard lLock(sFolderMutex);
        sChosenFolder = std::move(lFolder);
        return MERR_NONE;
    });
}
