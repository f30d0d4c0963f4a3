// Puts an environment variable back as it was when the guard goes out of scope, for tests that set the
// engine's settings (QUORVEX_MODELS, QUORVEX_THREADS) for the whole process.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

class EnvironmentGuard {
public:
    explicit EnvironmentGuard(std::string name) : name_(std::move(name))
    {
        if (const char *value = std::getenv(name_.c_str()))
            saved_ = value;
    }
    // Sets the variable to `value` until the guard goes out of scope.
    EnvironmentGuard(std::string name, const char *value) : EnvironmentGuard(std::move(name))
    {
        setenv(name_.c_str(), value, 1);
    }
    ~EnvironmentGuard()
    {
        if (saved_)
            setenv(name_.c_str(), saved_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvironmentGuard(const EnvironmentGuard &) = delete;
    EnvironmentGuard &operator=(const EnvironmentGuard &) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace test_support
