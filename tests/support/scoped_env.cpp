// Scoped environment changes (see scoped_env.h).
#include "support/scoped_env.h"

#include "core/core.h"

#include <cstdlib>

namespace fx {

// Changes environment variables and later puts them back. set and unset first save the value
// found, then change it and reset the engine's tool lookups; the destructor replays the saved
// values. An empty optional means the variable was unset, which is distinct from an empty string
// and is restored with unsetenv.
const char *const kGuardedEnv[] = {
    "TMPDIR", "PATH", "QUILLARCH_BRENZ", "QUILLARCH_TORGPU", "QUILLARCH_TORGPU_MODE", "QUILLARCH_GPU_BIN",
};
const size_t kGuardedEnvCount = sizeof kGuardedEnv / sizeof kGuardedEnv[0];

std::optional<std::string> env_value(const std::string &name) {
    const char *v = getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied because a later setenv or unsetenv may invalidate getenv's pointer.
    return std::string(v);
}

void ScopedEnv::save(const std::string &name) {
    for (const auto &s : saved_)
        if (s.first == name) return;  // the first value seen is the one to restore
    saved_.emplace_back(name, env_value(name));
}

void ScopedEnv::set(const std::string &name, const std::string &value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
    tools_reset_for_tests();
}

void ScopedEnv::unset(const std::string &name) {
    save(name);
    unsetenv(name.c_str());
    tools_reset_for_tests();
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
    // An owner that changed nothing leaves the cached lookups alone.
    if (!saved_.empty()) tools_reset_for_tests();
}

}  // namespace fx
