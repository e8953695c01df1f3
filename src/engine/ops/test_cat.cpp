// Test (read every byte so every check runs) and cat (stream the entries
// matching a glob to a sink).
#include "ops.h"

#include <fnmatch.h>

#include <cstring>

namespace {
// The pattern is tried on the name, the joined chain!name, then the base name.
bool cat_matches(const char *pattern, const Entry *e) {
    if (fnmatch(pattern, e->name, 0) == 0) return true;
    char joined[kPathSize];
    snprintf(joined, sizeof joined, "%s%s%s", e->chain, *e->chain ? "!" : "", e->name);
    if (fnmatch(pattern, joined, 0) == 0) return true;
    const char *slash = strrchr(e->name, '/');
    return fnmatch(pattern, slash ? slash + 1 : e->name, 0) == 0;
}
}  // namespace

int test_cb(const Entry *, const Source *src, void *) { return read_to_end(src); }

int cat_cb(const Entry *e, const Source *src, void *user) {
    auto *c = static_cast<CatContext *>(user);
    if (e->is_dir) return 0;
    if (c->pattern && !cat_matches(c->pattern, e)) return 0;
    c->matched++;
    return read_chunks(src, [c](const unsigned char *bytes, uint64_t n) {
        return c->sink(c->sink_user, bytes, n) < 0 ? set_err("output sink failed") : 0;
    });
}

extern "C" int quillarch_test(const char *path, const Limits *lim, WalkStats *stats) noexcept {
    return c_boundary(
        [&] { return walk_common(path, lim, test_cb, nullptr, stats, WalkMode{.drain = true, .sniff_all = true}); });
}

extern "C" int quillarch_cat(const char *path, const char *pattern, const Limits *lim, OutputSink sink,
                             void *sink_user, WalkStats *stats) noexcept {
    return c_boundary([&] {
        CatContext c{pattern, sink, sink_user, 0};
        int rc = walk_common(path, lim, cat_cb, &c, stats, WalkMode{.sniff_all = true, .serial = true});
        if (rc != 0) return rc;
        if (!pattern || c.matched) return 0;
        return set_err("no entry matches %s", pattern);
    });
}
