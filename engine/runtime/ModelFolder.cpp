#include "runtime/ModelFolder.h"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace quorvex::engine {
namespace {

std::filesystem::path executableDir()
{
    std::error_code lError;
    const auto lExe = std::filesystem::read_symlink("/proc/self/exe", lError);
    return lError ? std::filesystem::current_path(lError) : lExe.parent_path();
}

}  // namespace

std::filesystem::path modelFolder()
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

}  // namespace quorvex::engine
