// The native slice pipeline: worker threads read, check and decode slices in
// parallel through their own descriptors, a window of slices ahead of the
// reader, while the reading thread returns the bytes strictly in slice order.
#include "container.h"

#include "../core/bytes.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace {

void format_err(char *errbuf, const char *fmt, unsigned long long index) {
    snprintf(errbuf, kErrSize, fmt, index);
}

void tor_stream_worker(TorStream *s) {
    const TorContainer *c = s->container;
    UniqueFd fd(::open(c->path.c_str(), O_RDONLY | O_CLOEXEC));
    const int open_errno = errno;
    char err[kErrSize];
    HeapBuffer stored;
    std::unique_lock<std::mutex> lk(s->lock);
    for (;;) {
        if (s->stop || s->next_claim >= c->slice_count) break;
        if (s->next_claim >= s->next_read + s->window) {
            s->window_open.wait(lk);
            continue;
        }
        const uint64_t i = s->next_claim++;
        HeapBuffer spare;
        if (!s->spare.empty()) {
            spare = std::move(s->spare.back());
            s->spare.pop_back();
        }
        lk.unlock();
        HeapBuffer out;
        if (!fd)
            snprintf(err, sizeof err, "open %s: %s", c->path.c_str(), strerror(open_errno));
        else
            out = tor_decode_one(c, fd.get(), i, err, &stored, std::move(spare));
        lk.lock();
        if (err[0]) {
            if (!s->error_seen) memcpy(s->error, err, sizeof err);
            s->error_seen = 1;
            s->slice_state[i] = 2;
        } else {
            s->buffers[i] = std::move(out);
            s->slice_state[i] = 1;
        }
        // Only the slice the reader is at can be what it waits for.
        if (i == s->next_read) s->slice_ready.notify_one();
    }
}

// No worker runs (one was asked for, the walk's budget had none, or none
// could be started): the reading thread decodes the next slice itself.
// It keeps one descriptor and one stored-bytes buffer for all the slices,
// and reuses the decoded buffer it has just returned.
void decode_inline(TorStream *s) {
    const TorContainer *c = s->container;
    const uint64_t i = s->next_read;
    char err[kErrSize];
    HeapBuffer out;
    if (!s->reader_fd) s->reader_fd.reset(::open(c->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!s->reader_fd) {
        snprintf(err, sizeof err, "open %s: %s", c->path.c_str(), strerror(errno));
    } else {
        HeapBuffer spare;
        if (!s->spare.empty()) {
            spare = std::move(s->spare.back());
            s->spare.pop_back();
        }
        out = tor_decode_one(c, s->reader_fd.get(), i, err, &s->reader_stored, std::move(spare));
    }
    std::lock_guard<std::mutex> lk(s->lock);
    if (err[0]) {
        memcpy(s->error, err, sizeof err);
        s->error_seen = 1;
        s->slice_state[i] = 2;
    } else {
        s->buffers[i] = std::move(out);
        s->slice_state[i] = 1;
    }
}

}  // namespace

HeapBuffer tor_decode_one(const TorContainer *c, int fd, uint64_t index, char *errbuf, HeapBuffer *stored,
                          HeapBuffer spare) {
    errbuf[0] = '\0';
    const TorSlice &s = c->slices[index];
    const auto idx = static_cast<unsigned long long>(index);
    if (s.uncomp_size == 0) return HeapBuffer();

    HeapBuffer own;
    if (!stored) stored = &own;
    if (stored->size < s.comp_size) *stored = HeapBuffer(static_cast<size_t>(s.comp_size));
    HeapBuffer out = spare.size >= s.uncomp_size ? std::move(spare) : HeapBuffer(static_cast<size_t>(s.uncomp_size));
    if (!*stored || !out) {
        format_err(errbuf, "torgpu: out of memory decoding slice %llu", idx);
        return HeapBuffer();
    }
    unsigned char *src = stored->data();
    if (pread_full(fd, src, s.comp_size, s.offset) != s.comp_size) {
        format_err(errbuf, "torgpu: short read slice %llu", idx);
        return HeapBuffer();
    }
    if (kVerdicts && crc32c(src, s.comp_size) != s.crc_comp) {
        format_err(errbuf, "torgpu: slice %llu compressed CRC32C mismatch (corrupt archive)", idx);
        return HeapBuffer();
    }
    if (tor_decode_slice(c, &s, src, out.data()) != 0) {
        // The codec's own message follows, cut to what is left of errbuf.
        const int head = snprintf(errbuf, kErrSize, "torgpu: slice %llu: ", idx);
        const size_t room = kErrSize - static_cast<size_t>(head) - 1;
        const size_t msg = strnlen(g_err, room);
        memcpy(errbuf + head, g_err, msg);
        errbuf[head + msg] = '\0';
        return HeapBuffer();
    }
    if (kVerdicts && crc32c(out.data(), s.uncomp_size) != s.crc_uncomp) {
        format_err(errbuf, "torgpu: slice %llu CRC32C mismatch (corrupt archive)", idx);
        return HeapBuffer();
    }
    return out;
}

int tor_pipeline_start(TorStream *s) {
    set_backend("native-torgpu-cpu");
    const TorContainer *c = s->container;
    const uint64_t n = c->slice_count ? c->slice_count : 1;
    s->buffers.reset(new (std::nothrow) HeapBuffer[n]);
    s->slice_state.reset(new (std::nothrow) uint8_t[n]());
    if (!s->buffers || !s->slice_state) {
        s->buffers.reset();
        s->slice_state.reset();
        return set_err("torgpu: out of memory");
    }

    uint64_t largest = 0;
    for (uint64_t i = 0; i < c->slice_count; ++i) largest = std::max(largest, c->slices[i].uncomp_size);
    uint64_t cap = c->slice_count ? kTorWindowBytes / std::max<uint64_t>(largest, 1) : kTorWindowBytes;
    cap = std::max<uint64_t>(cap, 2);

    // A negative thread limit counts as more than any slice count.
    const int threads = s->walk->limits.threads;
    uint64_t t = threads < 0 ? c->slice_count : std::min<uint64_t>(c->slice_count, static_cast<uint64_t>(threads));
    t = std::clamp<uint64_t>(t, 1, kTorMaxWorkers);
    s->window = std::min<uint64_t>(2 * t, cap);

    try {
        alloc_fault_point();
        s->workers.reset(new std::thread[t]);
        s->spare.reserve(static_cast<size_t>(s->window) + 1);  // so handing buffers back never allocates
    } catch (const std::bad_alloc &) {
        s->buffers.reset();
        s->slice_state.reset();
        return set_err("torgpu: out of memory starting %d slice workers", static_cast<int>(t));
    }
    s->worker_count = static_cast<int>(t);
    s->pipeline = 1;
    s->started = 1;
    // The workers come out of the walk's thread budget, so containers nested
    // inside zip workers do not multiply the threads; with none granted (or
    // none started) the reading thread decodes the slices itself. So it does
    // when one worker is asked for: a lone worker only overlaps the reader's
    // copy, and handing every slice across cores and waking each other for
    // it costs more than that saves (the reading thread decodes, checks and
    // copies a slice while it is still in its cache, about twice as fast),
    // and so it does when the budget grants only one.
    int granted = s->worker_count > 1 ? workers_take(s->walk, s->worker_count) : 0;
    if (granted == 1) {
        workers_give(s->walk, 1);
        granted = 0;
    }
    for (int i = 0; i < granted; ++i) {
        try {
            s->workers[i] = std::thread(tor_stream_worker, s);
            s->workers_started++;
        } catch (const std::system_error &) {
            // Fewer workers only slow the pipeline down.
        }
    }
    workers_give(s->walk, granted - s->workers_started);
    if (s->workers_started == 0) s->workers.reset();
    return 0;
}

int64_t tor_stream_read(TorStream *s, void *buf, uint64_t len) {
    const TorContainer *c = s->container;
    for (;;) {
        if (s->have_current) {
            // The reader owns the current slice: copying it needs no lock.
            const uint64_t size = c->slices[s->next_read].uncomp_size;
            const uint64_t n = std::min(len, size - s->read_pos);
            memcpy(buf, s->current.data() + s->read_pos, static_cast<size_t>(n));
            s->read_pos += n;
            if (s->read_pos == size) {
                s->have_current = 0;
                s->read_pos = 0;
                std::lock_guard<std::mutex> lk(s->lock);
                if (s->spare.size() <= s->window) s->spare.push_back(std::move(s->current));
                s->current = HeapBuffer();
                s->next_read++;
                s->window_open.notify_one();  // one more slice may be claimed
            }
            return static_cast<int64_t>(n);
        }
        if (!s->workers && s->next_read < c->slice_count && s->slice_state[s->next_read] == 0) decode_inline(s);

        std::unique_lock<std::mutex> lk(s->lock);
        for (;;) {
            if (s->next_read >= c->slice_count) return 0;
            const uint8_t state = s->slice_state[s->next_read];
            if (state == 2) {
                lk.unlock();
                return set_err("%s", s->error);
            }
            if (state == 1) break;
            s->slice_ready.wait(lk);
        }
        if (c->slices[s->next_read].uncomp_size == 0) {
            // An empty slice adds nothing; go on with the next one.
            s->next_read++;
            s->window_open.notify_one();
            continue;
        }
        s->current = std::move(s->buffers[s->next_read]);
        s->have_current = 1;
        s->read_pos = 0;
    }
}

void tor_pipeline_stop(TorStream *s) {
    if (!s->started) return;
    {
        std::lock_guard<std::mutex> lk(s->lock);
        s->stop = 1;
        s->window_open.notify_all();
    }
    if (s->workers) {
        for (int i = 0; i < s->worker_count; ++i)
            if (s->workers[i].joinable()) s->workers[i].join();
        s->workers.reset();
        workers_give(s->walk, s->workers_started);
        s->workers_started = 0;
    }
    s->buffers.reset();
    s->slice_state.reset();
    s->spare.clear();
    s->reader_fd.reset();
    s->reader_stored = HeapBuffer();
    s->current = HeapBuffer();
    s->have_current = 0;
    s->started = 0;
}
