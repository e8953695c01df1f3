// Shell words and probes, temporary path templates, and the once-per-process
// lookups of the brenz and torgpu tools.
#include "core.h"

#include <cstring>
#include <memory>

std::string shell_quote(const char *word) {
    std::string out = "'";
    for (const char *p = word; *p; ++p) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += "'";
    return out;
}

int shell_has_tool(const char *tool) {
    char cmd[256];
    snprintf(cmd, sizeof cmd, "command -v %s >/dev/null 2>&1", tool);
    return system(cmd) == 0;
}

int temp_template(char *buf, size_t size, const char *tag) {
    const char *dir = getenv("TMPDIR");
    if (!dir) dir = "/tmp";
    int n = snprintf(buf, size, "%s/quillarch-%s-XXXXXX", dir, tag);
    return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

namespace {

// A once-per-process tool lookup: null until the first lookup, then the
// command ("" for none). Every answer ever given is kept, so a pointer a
// caller holds stays valid after tools_reset_for_tests starts a fresh lookup.
struct ToolLookup {
    std::mutex mu;
    std::atomic<const std::string *> answer{nullptr};
    std::vector<std::unique_ptr<std::string>> answers;  // guarded by mu
};

const char *cached_lookup(ToolLookup &t, std::string (*look_up)()) {
    // Threads that ask while the first lookup runs wait on the mutex for its
    // answer instead of seeing "no tool"; later calls only load the pointer.
    const std::string *a = t.answer.load(std::memory_order_acquire);
    if (!a) {
        std::lock_guard<std::mutex> lock(t.mu);
        a = t.answer.load(std::memory_order_relaxed);
        if (!a) {
            t.answers.push_back(std::make_unique<std::string>(look_up()));
            a = t.answers.back().get();
            t.answer.store(a, std::memory_order_release);
        }
    }
    return a->empty() ? nullptr : a->c_str();
}

void forget(ToolLookup &t) {
    std::lock_guard<std::mutex> lock(t.mu);
    t.answer.store(nullptr, std::memory_order_release);
}

ToolLookup brenz_lookup, torgpu_lookup;  // torgpu's stays empty in fuzz builds

std::string look_up_brenz() {
    const char *env = getenv("QUILLARCH_BRENZ");
    if (env && *env && access(env, X_OK) == 0) return env;
    if (shell_has_tool("brenz")) return "brenz";
    if (access("/root/brenz/brenz", X_OK) == 0) return "/root/brenz/brenz";
    return {};
}

#ifndef QUILLARCH_FUZZ
// QUILLARCH_TORGPU, when set, is the only candidate (and must be executable).
std::string look_up_torgpu() {
    const char *env = getenv("QUILLARCH_TORGPU");
    if (env && *env) return access(env, X_OK) == 0 ? std::string(env) : std::string();
    if (shell_has_tool("torgpu")) return "torgpu";
    if (shell_has_tool("welgpu")) return "welgpu";
    return {};
}
#endif

}  // namespace

const char *find_brenz() { return cached_lookup(brenz_lookup, look_up_brenz); }

const char *find_torgpu() {
#ifdef QUILLARCH_FUZZ
    // Fuzz inputs must never start a program.
    return nullptr;
#else
    return cached_lookup(torgpu_lookup, look_up_torgpu);
#endif
}

void tools_reset_for_tests() {
    forget(brenz_lookup);
    forget(torgpu_lookup);
}
