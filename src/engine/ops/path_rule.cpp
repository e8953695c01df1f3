// The refusal rule for paths taken from archive content (entry names and the
// directories made from nested-archive chains) before extraction uses them.
#include "ops.h"

namespace {
bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool path_refused(const char *path) {
    if (!path || !*path) return true;
    if (is_sep(path[0])) return true;
    if (is_ascii_letter(path[0]) && path[1] == ':') return true;  // drive prefix
    // A ".." component anywhere: both separators split components, so a name
    // made on another system cannot climb out either.
    const char *start = path;
    for (const char *p = path;; ++p) {
        if (*p == '\0' || is_sep(*p)) {
            if (p - start == 2 && start[0] == '.' && start[1] == '.') return true;
            if (*p == '\0') return false;
            start = p + 1;
        }
    }
}
