// Streaming search (placeholder until the operation lands).
#include "ops.h"

int search_cb(const Entry *, const Source *, void *) { return set_err("search not built"); }

extern "C" int quillarch_search(const char *, const SearchOptions *, const Limits *, MatchCallback,
                                void *, WalkStats *, uint64_t *) {
    return set_err("search not built");
}
