// Puts an environment variable back as it was when the guard goes out of scope, for tests that set the
// engine's settings (QUORVEX_MODELS, QUORVEX_THREADS) for the whole process.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

class EnvironmentGuard {
public:
    explicit EnvironmentGuard(std::string aName) : FName(std::move(aName))
    {
        if (const char *lValue = std::getenv(FName.c_str()))
            FSaved = lValue;
    }
    // Sets the variable to `value` until the guard goes out of scope.
    EnvironmentGuard(std::string aName, const char *aValue) : EnvironmentGuard(std::move(aName))
    {
        setenv(FName.c_str(), aValue, 1);
    }
    ~EnvironmentGuard()
    {
        if (FSaved)
            setenv(FName.c_str(), FSaved->c_str(), 1);
        else
            unsetenv(FName.c_str());
    }
    EnvironmentGuard(const EnvironmentGuard &) = delete;
    EnvironmentGuard &operator=(const EnvironmentGuard &) = delete;

private:
    std::string FName;
    std::optional<std::string> FSaved;
};

}  // namespace test_support
