// Shell words and probes, temporary path templates, and the once-per-process
// brenz tool lookup.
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

// The brenz answer: null until the first lookup, then the command ("" for
// none). Every answer ever given is kept, so a pointer a caller holds stays
// valid after tools_reset_for_tests starts a fresh lookup.
std::mutex brenz_mu;
std::atomic<const std::string *> brenz_answer{nullptr};
std::vector<std::unique_ptr<std::string>> brenz_answers;  // guarded by brenz_mu

std::string look_up_brenz() {
    const char *env = getenv("QUILLARCH_BRENZ");
    if (env && *env && access(env, X_OK) == 0) return env;
    if (shell_has_tool("brenz")) return "brenz";
    if (access("/root/brenz/brenz", X_OK) == 0) return "/root/brenz/brenz";
    return {};
}

}  // namespace

const char *find_brenz() {
    // Threads that ask while the first lookup runs wait on the mutex for its
    // answer instead of seeing "no tool"; later calls only load the pointer.
    const std::string *a = brenz_answer.load(std::memory_order_acquire);
    if (!a) {
        std::lock_guard<std::mutex> lock(brenz_mu);
        a = brenz_answer.load(std::memory_order_relaxed);
        if (!a) {
            brenz_answers.push_back(std::make_unique<std::string>(look_up_brenz()));
            a = brenz_answers.back().get();
            brenz_answer.store(a, std::memory_order_release);
        }
    }
    return a->empty() ? nullptr : a->c_str();
}

void tools_reset_for_tests() {
    std::lock_guard<std::mutex> lock(brenz_mu);
    brenz_answer.store(nullptr, std::memory_order_release);
}
