// For the tests that run the real engine: where it finds its models, and keeping QUORVEX_MODELS as it was.
// Needs QUORVEX_TEST_MODELS_DIR, the models folder of the build tree.
#pragma once

#include "support/EnvironmentGuard.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// Empty when the engine's models are there (QUORVEX_MODELS, else the build tree's folder); otherwise why the
// engine tests are skipped.
inline std::string MissingModels()
{
    const char *lModels = std::getenv("QUORVEX_MODELS");
    const std::filesystem::path lFolder = lModels && *lModels ? lModels : QUORVEX_TEST_MODELS_DIR;
    if (std::filesystem::is_directory(lFolder) && !std::filesystem::is_empty(lFolder))
        return {};
    return "face models not installed at " + lFolder.string() + " (run scripts/install-deps.sh)";
}

// Restores QUORVEX_MODELS, which tests set for the whole process, when it goes out of scope.
class ModelsVariableGuard : public EnvironmentGuard {
public:
    ModelsVariableGuard() : EnvironmentGuard("QUORVEX_MODELS") {}
};

}  // namespace test_support
