// Per-thread error message and backend label.
#include "core.h"

#include <cstdarg>
#include <cstring>

thread_local char g_err[kErrSize];
thread_local char g_backend[kBackendSize] = "cpu";

int set_err(const char *fmt, ...) {
    // Format into a scratch copy first: arguments may point into g_err itself.
    char tmp[kErrSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    memcpy(g_err, tmp, sizeof tmp);
    return -1;
}

void set_backend(const char *label) { snprintf(g_backend, sizeof g_backend, "%s", label); }

extern "C" const char *quillarch_last_error(void) noexcept { return g_err; }
extern "C" const char *quillarch_last_backend(void) noexcept { return g_backend; }

void (*g_alloc_fault_hook)() = nullptr;
