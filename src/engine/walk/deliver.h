// What a reader needs of the walk: the walk's shared state, its thread
// budget, and the one call that announces a member and delivers it.
#pragma once

#include "../core/core.h"

// How a walk treats what it delivers. Readers never look at it; delivery and
// the walk driver do.
struct WalkMode {
    bool drain = false;      // read what the operation left, so every check runs
    bool sniff_all = false;  // probe every member's bytes for a nested archive, not only archive-like names
    bool serial = false;     // one thread: the output keeps the archive's order
};

// The walk's progress reports: the callback of the thread that started the
// walk, and the clock that keeps reports a tenth of a second apart.
struct WalkProgress {
    ProgressCallback cb = nullptr;
    void *user = nullptr;
    int64_t start_ns = 0;
    std::atomic<int64_t> next_ns{0};  // earliest time of the next report
    std::atomic<bool> busy{false};    // a report is running on some thread
};

struct NameOnlyWalk;

struct WalkContext {
    Limits limits{};
    WalkMode mode{};
    WalkStats *stats = nullptr;
    std::mutex mu;  // guards the stats counters below bytes_out, status/status_msg
    std::atomic<uint64_t> total_out{0};
    std::atomic<uint64_t> entry_count{0};
    uint64_t input_bytes = 0;
    EntryCallback cb = nullptr;
    void *user = nullptr;
    // First failure of a zip worker: written once under mu, read lock-free.
    std::atomic<int> status{0};
    char status_msg[kErrSize] = {0};
    // Threads still free to start, shared by every reader and decoder of this
    // walk at every nesting level, so nested work never multiplies the thread
    // count. Starts at the machine's thread count (limits.threads before a
    // serial walk forces it to 1): entry workers keep to limits.threads,
    // decoders inside one stream may draw from it even in a serial walk.
    std::atomic<int> workers_free{0};
    // Nested walks of members taken for archives on their names alone, still
    // running: each learns whether it delivered anything (deliver.cpp). The
    // list is guarded by mu; the count lets delivery skip the lock when zero.
    std::atomic<int> name_only_walks{0};
    NameOnlyWalk *name_only = nullptr;
    WalkProgress progress;
};

// Takes up to want threads from the walk's budget; returns how many (0 when
// none are free). Whatever was taken goes back with workers_give.
int workers_take(WalkContext *w, int want);
void workers_give(WalkContext *w, int n);

// Announces one member (counted against max_entries) and delivers it: the
// operation sees it, or it is walked one level deeper as a nested archive.
// Every reader hands each member here; a non-zero result stops the reader
// and is returned unchanged.
int deliver_entry(WalkContext *w, const char *chain, Entry *e, const Source *src, int depth);
