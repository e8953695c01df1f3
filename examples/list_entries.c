/* Lists every entry of an archive through the quillarch engine, nested
 * archives included, and prints the walk's totals.
 *
 *   cc list_entries.c $(pkg-config --cflags --libs quillarch) -o list_entries
 *   ./list_entries photos.zip
 */
#include <quillarch.h>

#include <inttypes.h>
#include <stdio.h>

static int print_entry(const Entry *e, const Source *src, void *user) {
    (void)src;
    (void)user;
    printf("%s%s%s\t%" PRId64 "\n", e->chain, e->chain[0] ? "!" : "", e->name, e->size);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    Limits lim;
    quillarch_limits_default(&lim);
    WalkStats st;
    if (quillarch_list(argv[1], &lim, print_entry, NULL, &st) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], quillarch_last_error());
        return 1;
    }
    printf("%" PRIu64 " entries, %" PRIu64 " nested archives, %" PRIu64 " bytes in\n",
           st.entries, st.nested_archives, st.input_bytes);
    return 0;
}
