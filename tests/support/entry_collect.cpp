// The collecting callback and walk wrappers of entry_collect.h.
#include "support/entry_collect.h"

#include <algorithm>
#include <chrono>
#include <fstream>

namespace fx {

namespace {
// Records what an engine walk delivers and how many callbacks overlapped. walk passes collect_cb
// and a Collector to the engine; each call reads its member into a local Delivered and takes the
// mutex only to append it, while live and the maxima are atomics, raised by a compare-exchange
// loop that retries until the stored value is at least the new one. The helpers at the end read
// got without the lock, so they belong after the walk has returned.
void raise_max(std::atomic<int> &m, int v) {
    int cur = m.load();
    while (v > cur && !m.compare_exchange_weak(cur, v)) {
    }
}
}  // namespace

int process_threads() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    // Reached when the file cannot be opened or has no Threads line.
    return -1;
}

int baseline_threads() {
    std::thread([] {}).join();
    return process_threads();
}

int collect_cb(const Entry *e, const Source *src, void *user) {
    auto *c = static_cast<Collector *>(user);
    // fetch_add returns the count before this callback, hence the + 1: two overlapping callbacks
    // see 1 and 2.
    raise_max(c->max_live, c->live.fetch_add(1) + 1);
    raise_max(c->max_threads, process_threads());
    Delivered d;
    d.chain = e->chain;
    d.name = e->name;
    d.size = e->size;
    d.packed_size = e->packed_size;
    d.is_dir = e->is_dir;
    d.is_link = e->is_link;
    d.is_encrypted = e->is_encrypted;
    d.mode = e->mode;
    d.thread = std::this_thread::get_id();
    d.verdict = "ok";
    std::string buf(c->piece, '\0');
    int rc = 0;
    const uint64_t limit = c->limited.empty() || c->limited == d.name ? c->read_limit : UINT64_MAX;
    while (c->read_data && d.bytes.size() < limit) {
        // The last request is cut to the limit: with piece 65536 and limit 100000, a full first
        // read is followed by a request for 34464.
        const uint64_t want = std::min<uint64_t>(c->piece, limit - d.bytes.size());
        int64_t n = src->read(src->ctx, buf.data(), want);
        if (n == 0) break;
        if (n < 0) {
            d.verdict = quillarch_last_error();
            // With keep_going the failure lives only in the verdict, and the engine is told 0.
            rc = c->keep_going ? 0 : -1;
            break;
        }
        d.bytes.append(buf.data(), static_cast<size_t>(n));
    }
    if (c->sleep_us) std::this_thread::sleep_for(std::chrono::microseconds(c->sleep_us));
    // A failed read's -1 takes precedence over the 42.
    if (rc == 0 && !c->stop_at.empty() && d.name == c->stop_at) rc = 42;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        c->got.push_back(std::move(d));
    }
    c->live.fetch_sub(1);
    return rc;
}

WalkResult walk(const std::string &path, int threads, Collector *c, bool list, int nested) {
    Limits lim;
    quillarch_limits_default(&lim);
    lim.threads = threads;
    lim.nested = nested;
    WalkResult r;
    r.rc = list ? quillarch_list(path.c_str(), &lim, collect_cb, c, &r.stats)
                : quillarch_walk(path.c_str(), &lim, collect_cb, c, &r.stats);
    if (r.rc != 0) r.err = quillarch_last_error();
    return r;
}

WalkResult test(const std::string &path, int threads) {
    Limits lim;
    quillarch_limits_default(&lim);
    lim.threads = threads;
    WalkResult r;
    r.rc = quillarch_test(path.c_str(), &lim, &r.stats);
    if (r.rc != 0) r.err = quillarch_last_error();
    return r;
}

std::map<std::string, Bytes> bytes_by_key(const Collector &c) {
    std::map<std::string, Bytes> m;
    // When two deliveries share a key, the later one in got wins.
    for (const auto &d : c.got) m[d.key()] = d.bytes;
    return m;
}

std::map<std::string, std::string> verdicts_by_key(const Collector &c) {
    std::map<std::string, std::string> m;
    for (const auto &d : c.got) m[d.key()] = d.verdict;
    return m;
}

std::vector<std::string> names_in_order(const Collector &c) {
    std::vector<std::string> v;
    for (const auto &d : c.got) v.push_back(d.key());
    return v;
}

}  // namespace fx
