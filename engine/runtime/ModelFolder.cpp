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

std::filesystem::path executableDir()
{
    std::error_code lError;
    const auto lExe = std::filesystem::read_symlink("/proc/self/exe", lError);
    return lError ? std::filesystem::current_path(lError) : lExe.parent_path();
}

std::filesystem::path defaultFolder()
{
    if (const char *lEnv = std::getenv("QUORVEX_MODELS"); lEnv && *lEnv)
        return lEnv;
    const auto lDir = executableDir();
    const std::vector<std::filesystem::path> lCandidates{lDir / "models", lDir / ".." / "share" / "quorvex" / "models"};
    for (const auto &lCandidate : lCandidates) {
        std::error_code lError;
        if (std::filesystem::is_directory(lCandidate, lError))
            return lCandidate;
    }
    return lCandidates.front();
}

}  // namespace

std::filesystem::path modelFolder()
{
    {
        std::lock_guard lLock(sFolderMutex);
        if (!sChosenFolder.empty())
            return sChosenFolder;
    }
    return defaultFolder();
}

}  // namespace quorvex::engine

MRESULT FaceEngine_SetModelFolder(const char *szFolder)
{
    using namespace quorvex::engine;
    return mappedCall([&] {
        std::filesystem::path lFolder = szFolder ? std::filesystem::path(szFolder) : std::filesystem::path();
        std::lock_guard lLock(sFolderMutex);
        sChosenFolder = std::move(lFolder);
        return MERR_NONE;
    });
}
