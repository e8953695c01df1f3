// Progress reports of a running walk: the per-thread callback setting and the
// rate limit that keeps reports a tenth of a second apart and one at a time.
#include "walk.h"

#include <ctime>

namespace {

constexpr int64_t kReportInterval = 100000000;  // 100 ms: at most ten reports a second

// Set by quillarch_set_progress; each walk copies it at its start, so a
// walk's worker threads report through the callback of the thread that
// started it.
thread_local ProgressCallback t_progress_cb = nullptr;
thread_local void *t_progress_user = nullptr;

}  // namespace

extern "C" void quillarch_set_progress(ProgressCallback cb, void *user) noexcept {
    t_progress_cb = cb;
    t_progress_user = user;
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void progress_attach(WalkProgress *p, int64_t start_ns) {
    p->cb = t_progress_cb;
    p->user = t_progress_user;
    p->start_ns = start_ns;
    p->next_ns.store(start_ns + kReportInterval, std::memory_order_relaxed);
}

void progress_report(WalkContext *w, const Entry *e) {
    WalkProgress &p = w->progress;
    const int64_t now = monotonic_ns();
    if (now < p.next_ns.load(std::memory_order_relaxed)) return;
    // One report at a time: a thread that finds one running skips its turn.
    if (p.busy.exchange(true, std::memory_order_acquire)) return;
    if (now < p.next_ns.load(std::memory_order_relaxed)) {  // another thread just reported
        p.busy.store(false, std::memory_order_release);
        return;
    }
    p.next_ns.store(now + kReportInterval, std::memory_order_relaxed);

    QuillarchProgress info{};
    info.bytes_out = std::atomic_ref<uint64_t>(w->stats->bytes_out).load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(w->mu);
        info.entries = w->stats->entries;
    }
    info.chain = e && e->chain ? e->chain : "";
    info.name = e && e->name ? e->name : "";
    info.seconds = static_cast<double>(now - p.start_ns) / 1e9;
    p.cb(&info, p.user);
    p.busy.store(false, std::memory_order_release);
}
