// The container case of the walk: a slice container is one entry, named by
// its stored name, whose bytes are decoded only when someone reads them.
#include "container.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

int64_t tor_read(void *stream, void *buf, uint64_t len) {
    auto *s = static_cast<TorStream *>(stream);
    if (tor_materialize(s) != 0) return -1;
    if (s->pipeline) return tor_stream_read(s, buf, len);
    size_t n = fread(buf, 1, static_cast<size_t>(len), s->spool.get());
    if (n == 0 && ferror(s->spool.get())) return set_err("torgpu: spool read: %s", strerror(errno));
    return static_cast<int64_t>(n);
}

int tor_walk(WalkContext *w, const char *path, const char *name, const char *chain, int depth) {
    TorContainer c;
    if (tor_parse(path, name, &c) != 0) return -1;

    TorStream s;
    s.container = &c;
    s.walk = w;
    struct stat st;
    Entry e{};
    e.name = c.stored_name.c_str();
    e.size = static_cast<int64_t>(c.original_size);
    e.packed_size = stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    e.mode = 0644;
    const Source src{tor_read, &s};

    const int rc = deliver_entry(w, chain, &e, &src, depth);

    tor_pipeline_stop(&s);
    s.spool.reset();
    if (s.spool_path[0]) ::unlink(s.spool_path);
    return rc;
}
