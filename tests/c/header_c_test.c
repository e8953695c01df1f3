/* Compiled as C: the public header must stay C, and the engine must be
 * callable from C. */
#include "quillarch.h"

#include <stdio.h>
#include <string.h>

/* Calls the engine from C and checks defaults, a walk that fails on a missing path, and detection
   by name; each failed CHECK adds to this count, which decides the exit status. */
static int fails = 0;
/* A failure is printed and counted but does not stop the run, so later checks still report. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            fails++;                                                  \
        }                                                             \
    } while (0)

static int count_cb(const Entry *e, const Source *src, void *user) {
    (void)e;
    (void)src;
    ++*(int *)user;
    return 0;
}

int main(void) {
    Limits lim;
    WalkStats st;
    int n = 0;
    /* Filled with nonzero bytes so the zero checks below prove that even a failed walk clears the
       stats. */
    memset(&st, 0xff, sizeof st);
    quillarch_limits_default(&lim);
    CHECK(lim.nested == 1 && lim.max_total == 0 && lim.threads == 0);
    /* Must come before the failing walk, which sets the error text. */
    CHECK(strcmp(quillarch_last_error(), "") == 0);
    CHECK(strcmp(quillarch_last_backend(), "cpu") == 0);
    CHECK(strcmp(quillarch_format_name(QUILLARCH_FMT_ZSTD), "zstd") == 0);
    CHECK(quillarch_walk("/nonexistent/quillarch-c-test", &lim, count_cb, &n, &st) == -1);
    /* 36 is the length of the whole prefix, so the reason after it may vary. */
    CHECK(strncmp(quillarch_last_error(), "stat /nonexistent/quillarch-c-test: ", 36) == 0);
    CHECK(st.entries == 0 && st.bytes_out == 0 && st.seconds == 0.0);
    CHECK(n == 0);
    /* No such file exists, so the answer can only come from the name. */
    CHECK(quillarch_detect("/nonexistent/x.tar.gz") == QUILLARCH_FMT_GZIP);
    if (fails == 0) printf("1 passed, 0 failed\n");
    return fails != 0;
}
