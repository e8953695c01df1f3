// Environment changes that last as long as their owner, so a test that sets
// TMPDIR or a tool path leaves the next test the environment it found.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fx {

// The variables the engine and the command line read. The test runner
// checks after every test that none of them changed (see test_main.cpp).
extern const char *const kGuardedEnv[];
extern const size_t kGuardedEnvCount;

// Sets and unsets variables for the owner's lifetime; the destructor puts
// back every value it replaced, in reverse order. Each change, and the
// restoring, also forgets the engine's cached tool lookups, which depend on
// QUILLARCH_BRENZ and PATH.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    void set(const std::string &name, const std::string &value);
    void unset(const std::string &name);

private:
    void save(const std::string &name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The current value of name, or nothing when it is unset.
std::optional<std::string> env_value(const std::string &name);

}  // namespace fx
