// The walk layer, internal declarations: the walk driver, delivery with the
// bomb guards and nesting, and dispatch by detected kind.
#pragma once

#include "deliver.h"

// Fills the numeric defaults of a caller's limits (0 means default), caps
// threads at 256, and forces one thread for serial walks.
void fill_limit_defaults(Limits *l, bool serial);

// Runs one walk of path: defaults, the shared context, the clock, statistics.
int walk_common(const char *path, const Limits *lim, EntryCallback cb, void *user,
                WalkStats *stats, WalkMode mode);

// Detects the file's kind and runs its route (with the fallback chains).
int walk_rec(WalkContext *w, const char *path, const char *name, const char *chain,
             int depth);

// ---- delivery, in its two halves (deliver_entry runs both) ----

// Adds one to entry_count; fails past max_entries.
int announce_entry(WalkContext *w);

// Counts the entry, guards and probes it, and hands it to the operation or
// walks it one level deeper when it is a nested archive.
int deliver(WalkContext *w, const char *chain, Entry *e, const Source *src, int depth);

struct CountingSource {
    Source inner;
    WalkContext *walk;
    uint64_t entry_total;
    int tripped;
    const Entry *entry = nullptr;  // named in progress reports
};
int64_t count_read(void *counting, void *buf, uint64_t len);

// ---- progress ----

// The monotonic clock in nanoseconds.
int64_t monotonic_ns();
// Takes the calling thread's progress callback (quillarch_set_progress) into
// a walk that starts at start_ns.
void progress_attach(WalkProgress *p, int64_t start_ns);
// Reports the walk's progress with e as the current member, unless a report
// ran less than a tenth of a second ago or is running now.
void progress_report(WalkContext *w, const Entry *e);
inline void progress_tick(WalkContext *w, const Entry *e) {
    if (w->progress.cb) progress_report(w, e);
}
