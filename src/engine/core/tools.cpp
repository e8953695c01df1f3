// Shell words and probes, temporary path templates, and the once-per-process
// brenz tool lookup.
#include "core.h"

#include <cstring>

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

const char *find_brenz() {
    // A function-local static is initialised once; threads that ask while the
    // first lookup runs wait for its answer instead of seeing "no tool".
    static const std::string answer = [] {
        const char *env = getenv("QUILLARCH_BRENZ");
        if (env && *env && access(env, X_OK) == 0) return std::string(env);
        if (shell_has_tool("brenz")) return std::string("brenz");
        if (access("/root/brenz/brenz", X_OK) == 0) return std::string("/root/brenz/brenz");
        return std::string();
    }();
    return answer.empty() ? nullptr : answer.c_str();
}
