// Zip entry workers: claim members of the index one at a time, find each
// member's data behind its local header, and deliver it with a decoding
// Source; several workers run at once, drawing on the walk's thread budget.
#include "zip.h"

#include "../core/bytes.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kLocalSize = 30;

// Shared by every worker of one zip walk; lives on the zip walk's stack.
struct ZipJob {
    WalkContext *walk;
    const ZipIndex *index;
    const char *chain;
    int depth;
    std::atomic<uint64_t> next{0};
};

// What a worker keeps across the members it claims: one descriptor on the
// archive (read with positioned reads), the input buffer, the decoders.
// Opened and allocated at the first member that has data.
struct WorkerState {
    UniqueFd fd;
    HeapBuffer inbuf;
    ZipDecoders dec;
    ZipReader reader;
};


// Opens what the member needs, checks its local header and sets up its
// decoder; afterwards ws->reader is the member's Source context.
int prepare_member(const ZipJob *job, WorkerState *ws, const ZipEntryInfo *info) {
    const char *path = job->index->path.c_str();
    if (!ws->fd) {
        ws->fd.reset(::open(path, O_RDONLY | O_CLOEXEC));
        if (!ws->fd) return set_err("open %s: %s", path, strerror(errno));
    }
    if (!ws->inbuf) {
        ws->inbuf = HeapBuffer(kZipInBuf);
        if (!ws->inbuf) return set_err("out of memory decoding %s", info->name);
    }
    unsigned char h[kLocalSize];
    if (pread_full(ws->fd.get(), h, sizeof h, info->local_offset) != sizeof h || le32(h) != kLocalSig)
        return set_err("bad zip local header for %s", info->name);

    ZipReader &r = ws->reader;
    r = ZipReader{};  // the state is reset; the input buffer keeps its bytes
    r.fd = ws->fd.get();
    r.info = info;
    r.file_pos = info->local_offset + kLocalSize + le16(h + 26) + le16(h + 28);
    r.comp_remaining = info->comp_size;
    r.inbuf = ws->inbuf.data();
    r.dec = &ws->dec;
    return zip_decoder_setup(&r);
}

// The first failure of the walk is kept with its message; later ones are
// dropped.
void record_failure(WalkContext *w, int rc) {
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->status.load(std::memory_order_relaxed) != 0) return;
    snprintf(w->status_msg, sizeof w->status_msg, "%s", g_err);
    w->status.store(rc, std::memory_order_release);
}

void zip_worker(ZipJob *job) {
    WalkContext *w = job->walk;
    WorkerState ws;
    for (;;) {
        if (w->status.load(std::memory_order_acquire) != 0) return;
        const uint64_t i = job->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job->index->count) return;
        const ZipEntryInfo *info = &job->index->entries[i];

        Entry e{};
        e.name = info->name;
        e.size = static_cast<int64_t>(info->uncomp_size);
        e.packed_size = static_cast<int64_t>(info->comp_size);
        e.is_dir = info->is_dir;
        e.is_link = info->is_link;
        e.is_encrypted = (info->flags & kZipFlagEncrypted) != 0;
        e.mode = info->mode;

        int rc;
        if (e.is_dir || e.is_link || e.is_encrypted) {
            // Nothing is opened for these: they are delivered with no bytes.
            Source empty{empty_read, nullptr};
            rc = deliver_entry(w, job->chain, &e, &empty, job->depth);
        } else {
            rc = prepare_member(job, &ws, info);
            if (rc == 0) {
                Source src{zip_reader_read, &ws.reader};
                rc = deliver_entry(w, job->chain, &e, &src, job->depth);
            }
            zip_decoder_release(&ws.reader);
        }
        if (rc != 0) {
            record_failure(w, rc);
            return;
        }
    }
}

// A worker on a thread of its own: nothing may leave the thread, so a failure
// thrown inside (an allocation, say) becomes the walk's recorded failure.
void zip_worker_thread(ZipJob *job) {
    if (c_boundary([job] {
            zip_worker(job);
            return 0;
        }) != 0)
        record_failure(job->walk, -1);
}

// Runs up to want workers on threads of their own. Every zip walk of the
// walk, at every nesting level, draws from one budget of `threads`, so nested
// zips inside workers never multiply the thread count; with fewer than two
// granted the members are decoded on this thread, which already counts
// against the budget when it is a worker itself.
void run_workers(ZipJob *job, int want) {
    WalkContext *w = job->walk;
    const int granted = workers_take(w, want);
    if (granted < 2) {
        workers_give(w, granted);
        zip_worker(job);
        return;
    }
    int started = 0;
    {
        ThreadSet set;
        try {
            set.threads.reserve(static_cast<size_t>(granted));
            for (; started < granted; ++started) set.threads.emplace_back(zip_worker_thread, job);
        } catch (const std::system_error &) {
            // Fewer threads could be started: they take every member between them.
        } catch (const std::bad_alloc &) {
        }
        workers_give(w, granted - started);
        if (started == 0) zip_worker(job);
        set.join();
    }
    workers_give(w, started);
}

}  // namespace

int zip_walk(WalkContext *w, ZipIndex *index, const char *chain, int depth) {
    std::unique_ptr<ZipIndex, void (*)(ZipIndex *)> owner(index, zip_index_free);
    ZipJob job{w, index, chain, depth};
    const int threads = w->limits.threads;
    const uint64_t n = index->count;
    if (threads < 2 || n < 2)
        zip_worker(&job);
    else
        run_workers(&job, static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads), n)));
    owner.reset();

    const int status = w->status.load(std::memory_order_acquire);
    if (status != 0) {
        std::lock_guard<std::mutex> lock(w->mu);
        snprintf(g_err, kErrSize, "%s", w->status_msg);
    }
    return status;
}
