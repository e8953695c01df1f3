// Parallel bzip2 decoding. Block boundaries are found by their 48-bit magics
// at any bit offset; each candidate block is decoded by libbz2 as a one-block
// stream on a worker thread; verified blocks are handed out in order with the
// very call structure of the serial filter. A file cut inside a block's data
// fails there as serially. Anything else the fast path cannot vouch for
// (corrupt data, a bad header or end marker, a block too large to hold) is
// left to an exact serial decoder re-run from the start of the current
// stream, which replays the reads already answered in it.
//
// Why the fast path is exact: a one-block stream made of the bits [a, c) and
// an end-of-stream marker carrying the block's stored CRC ends cleanly, with
// every input byte consumed, only when the block that starts at a ends at c
// with a good CRC (the end magic cannot be read at any of the 7 bit offsets
// on either side of c, and a marker read further away leaves input over or
// runs short). The serial decoder then reads the same bits and produces the
// same bytes, and the magic at c is where it reads the next block or the end.
#include "bzip2_parallel.h"

#include "codecs.h"

#include "../core/bytes.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <new>

namespace {

// The serial filter's refill size: its decoder runs dry, and a read returns
// early, exactly where the input crosses a multiple of this.
constexpr uint64_t kChunk = 262144;
constexpr uint64_t kBlockMagic = 0x314159265359ULL;
constexpr uint64_t kEndMagic = 0x177245385090ULL;
constexpr uint64_t kScanBytes = 4u << 20;  // compressed bytes searched for magics per step
// A candidate that may simply be too short (a magic inside block data) is
// merged with the next one at most this many times before the serial decoder
// takes over; a crafted run of false magics cannot make the work quadratic.
constexpr int kMaxMerges = 32;
// A block decoding to more than this (long runs of one byte reach 46 MB) is
// left to the serial decoder, so the blocks held at once stay small: a bomb
// made of such blocks is met by the walk's limits at serial memory.
constexpr size_t kMaxBlockOut = 8u << 20;

// n (at most 57) bits of buf starting at bit `bit`, most significant first.
uint64_t bits_at(const unsigned char *buf, uint64_t bit, int n) {
    const uint64_t first = bit / 8, last = (bit + static_cast<uint64_t>(n) - 1) / 8;
    uint64_t v = 0;
    for (uint64_t i = first; i <= last; ++i) v = (v << 8) | buf[i];
    const uint64_t width = (last - first + 1) * 8;
    v >>= width - (bit % 8) - static_cast<uint64_t>(n);
    return v & ((uint64_t{1} << n) - 1);
}

uint32_t rotl1(uint32_t v) { return (v << 1) | (v >> 31); }

// Two bytes that follow the first byte of a magic starting at bit k of that
// byte; a 64 K table of them keeps the search at one lookup per byte.
struct MagicFilter {
    std::array<uint8_t, 65536> hit{};
    MagicFilter() {
        for (uint64_t m : {kBlockMagic, kEndMagic})
            for (int k = 0; k < 8; ++k) hit[(m >> (24 + k)) & 0xFFFF] = 1;
    }
};
const MagicFilter &magic_filter() {
    static const MagicFilter f;
    return f;
}

enum class Mark : uint8_t { Block, End };
struct Candidate {
    uint64_t bit;
    Mark mark;
    int level;  // of the stream it is expected to belong to
};

// How a one-block decode went. Bad: it failed on bits of the block alone, so
// no longer candidate can succeed. Unsure: it read past the candidate's end.
// Cut: (a decode of the file's last bits, without an end marker) every bit
// was taken without a fault and more were wanted before any output.
enum class Verdict : uint8_t { Good, Bad, Unsure, Cut };

struct BlockResult {
    Verdict verdict = Verdict::Bad;
    uint32_t crc = 0;  // the block's stored CRC
    HeapBuffer out;
    size_t len = 0;
};

// Makes buf hold at least n bytes; its contents are not kept.
bool reserve(HeapBuffer &buf, size_t n) {
    if (buf.size >= n) return true;
    buf = HeapBuffer(n);
    return static_cast<bool>(buf);
}

// The memory one decoding thread reuses from block to block, so that a block
// costs no fresh pages: the raw and realigned input, and libbz2's own state
// (its 100 kB x level work area above all), kept when libbz2 frees it.
struct Scratch {
    HeapBuffer raw, syn;
    std::vector<std::pair<void *, size_t>> kept;  // blocks libbz2 freed, with their sizes
    std::vector<std::pair<void *, size_t>> lent;  // blocks libbz2 holds now

    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() {
        for (auto &k : kept) std::free(k.first);
        for (auto &k : lent) std::free(k.first);
    }

    static void *alloc(void *opaque, int items, int size) {
        auto *s = static_cast<Scratch *>(opaque);
        const size_t n = static_cast<size_t>(items) * static_cast<size_t>(size);
        for (size_t i = 0; i < s->kept.size(); ++i) {
            if (s->kept[i].second == n) {
                auto k = s->kept[i];
                s->kept.erase(s->kept.begin() + static_cast<long>(i));
                s->lent.push_back(k);
                return k.first;
            }
        }
        void *p = std::malloc(n ? n : 1);
        if (p) s->lent.emplace_back(p, n);
        return p;
    }
    static void release(void *opaque, void *p) {
        auto *s = static_cast<Scratch *>(opaque);
        for (size_t i = 0; i < s->lent.size(); ++i) {
            if (s->lent[i].first == p) {
                s->kept.push_back(s->lent[i]);
                s->lent.erase(s->lent.begin() + static_cast<long>(i));
                return;
            }
        }
        std::free(p);
    }
};

// Decoded-block buffers handed back by the reader for the workers to reuse.
struct BufferPool {
    std::mutex mu;
    std::vector<HeapBuffer> free;
    HeapBuffer take(size_t at_least) {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 0; i < free.size(); ++i) {
            if (free[i].size >= at_least) {
                HeapBuffer b = std::move(free[i]);
                free.erase(free.begin() + static_cast<long>(i));
                return b;
            }
        }
        return HeapBuffer(at_least);
    }
    void give(HeapBuffer b) {
        if (!b) return;
        std::lock_guard<std::mutex> lock(mu);
        free.push_back(std::move(b));
    }
};

// Decodes bits [start, end) of the file as one block of a level-`level`
// stream; with `cut`, [start, end) is the rest of the file and no end marker
// follows it.
void decode_block(int fd, uint64_t start, uint64_t end, int level, Scratch &scratch, BufferPool &pool,
                  BlockResult *r, bool cut = false) {
    r->verdict = Verdict::Bad;
    const uint64_t nbits = end - start;
    const uint64_t first = start / 8;
    const uint64_t nraw = (end + 7) / 8 - first;
    if (nbits < 80 && !cut) {
        r->verdict = Verdict::Unsure;  // a magic inside this one's header: merge
        return;
    }
    HeapBuffer &raw = scratch.raw;
    if (!reserve(raw, nraw + 1) || pread_full(fd, raw.data(), nraw, first) != nraw) return;
    raw.data()[nraw] = 0;
    const unsigned sh = static_cast<unsigned>(start % 8);
    if (!cut) r->crc = static_cast<uint32_t>(bits_at(raw.data(), sh + 48, 32));

    // "BZh<level>", the block realigned to bit 32, the end marker, padding.
    const uint64_t syn_len = 4 + (nbits + (cut ? 0 : 80) + 7) / 8;
    HeapBuffer &syn = scratch.syn;
    if (!reserve(syn, syn_len + 8)) return;
    unsigned char *s = syn.data();
    memcpy(s, "BZh", 3);
    s[3] = static_cast<unsigned char>('0' + level);
    const uint64_t whole = (nbits + 7) / 8;
    const unsigned char *p = raw.data();
    if (sh == 0) {
        memcpy(s + 4, p, whole);
    } else {
        for (uint64_t i = 0; i < whole; ++i)
            s[4 + i] = static_cast<unsigned char>((p[i] << sh) | (p[i + 1] >> (8 - sh)));
    }
    memset(s + 4 + whole, 0, syn_len + 8 - 4 - whole);
    uint64_t pos = 32 + nbits;
    if (pos % 8) s[pos / 8] &= static_cast<unsigned char>(0xFF00 >> (pos % 8));
    auto put = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i, ++pos)
            if ((v >> i) & 1) s[pos / 8] |= static_cast<unsigned char>(0x80 >> (pos % 8));
    };
    if (!cut) {
        put(kEndMagic, 48);
        put(r->crc, 32);
    }

    HeapBuffer out = pool.take(static_cast<size_t>(level) * 100000 + 65536);
    if (!out) return;
    size_t cap = out.size;
    bz_stream b{};
    b.bzalloc = Scratch::alloc;
    b.bzfree = Scratch::release;
    b.opaque = &scratch;
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return;
    b.next_in = reinterpret_cast<char *>(s);
    b.avail_in = static_cast<unsigned>(syn_len);
    b.next_out = reinterpret_cast<char *>(out.data());
    b.avail_out = static_cast<unsigned>(cap);
    bool good = false, too_big = false, starved = false;
    for (;;) {
        int rc = BZ2_bzDecompress(&b);
        if (rc == BZ_STREAM_END) {
            good = b.avail_in == 0;
            break;
        }
        if (rc != BZ_OK) break;
        if (b.avail_out != 0) {  // the input ran out inside the block
            starved = b.avail_in == 0;
            break;
        }
        const size_t used = cap;
        const size_t grown = std::min(cap * 2, kMaxBlockOut);
        if (grown <= used) {
            too_big = true;
            break;
        }
        auto *q = static_cast<unsigned char *>(std::realloc(out.data(), grown));
        if (!q) break;
        out.p = q;
        out.size = grown;
        cap = grown;
        b.next_out = reinterpret_cast<char *>(q + used);
        b.avail_out = static_cast<unsigned>(grown - used);
    }
    const uint64_t consumed = syn_len - b.avail_in;
    const size_t produced = cap - b.avail_out;
    BZ2_bzDecompressEnd(&b);
    if (good) {
        r->verdict = Verdict::Good;
        r->len = produced;
        r->out = std::move(out);
        return;
    }
    pool.give(std::move(out));
    if (cut) {
        r->verdict = starved && produced == 0 ? Verdict::Cut : Verdict::Bad;
        return;
    }
    // Bytes 0 .. (32 + nbits) / 8 - 1 hold only the header and block bits.
    r->verdict = consumed <= (32 + nbits) / 8 || too_big ? Verdict::Bad : Verdict::Unsure;
}

// The serial filter's bzip2 loop over the file from a stream boundary, with
// its refills at the same file offsets: the reference behaviour, and what
// decodes whatever the parallel path cannot vouch for.
struct SerialBz2 {
    int fd;
    HeapBuffer in{kChunk};
    uint64_t in_len = 0, in_pos = 0;  // of in, valid bytes and bytes taken
    uint64_t next_off = 0;            // file offset of the next refill
    uint64_t member_in = 0;           // bytes the current stream's decoder took
    Bzip2Decoder bzip2;
    bool input_done = false;  // a refill found nothing
    bool eof = false;         // a refill came back short, as feof would say
    bool at_end = false;

    explicit SerialBz2(int d) : fd(d) {}

    // Positions the input at byte `at` as the serial filter holds it there
    // after a stream ended: the rest of the refill that covered it.
    bool start(uint64_t at) {
        if (!in || bzip2.init() != CodecInit::ok) return false;
        next_off = at;
        if (at % kChunk != 0) {
            const uint64_t chunk_start = at - at % kChunk;
            const uint64_t n = pread_full(fd, in.data(), kChunk, chunk_start);
            eof = n < kChunk;
            next_off = chunk_start + n;
            in_len = n;
            in_pos = std::min(n, at - chunk_start);
        }
        return true;
    }

    void top_up() {
        if (in_pos != in_len || input_done) return;
        const uint64_t n = pread_full(fd, in.data(), kChunk, next_off);
        next_off += n;
        in_len = n;
        in_pos = 0;
        if (n < kChunk) eof = true;
        if (n == 0) input_done = true;
    }

    int64_t read(unsigned char *out, uint64_t len) {
        if (at_end) return 0;
        const CodecOut space(out, static_cast<size_t>(len));
        size_t produced = 0;
        for (;;) {
            top_up();
            if (in_pos == in_len && input_done && member_in == 0) {
                at_end = true;
                return static_cast<int64_t>(produced);
            }
            const CodecStep st =
                bzip2.step(CodecIn(in.data() + in_pos, static_cast<size_t>(in_len - in_pos)), space.subspan(produced));
            in_pos += st.consumed;
            member_in += st.consumed;
            produced += st.produced;
            if (st.status == CodecStatus::end) {
                member_in = 0;
                if (bzip2.reset() != 0) {
                    at_end = true;
                    return static_cast<int64_t>(produced);
                }
                if (in_pos == in_len && eof) at_end = true;
                if (produced > 0 || at_end) return static_cast<int64_t>(produced);
                continue;
            }
            if (st.status == CodecStatus::error) return set_err("bzip2 decompress error %d", st.code);
            if (produced > 0) return static_cast<int64_t>(produced);
            if (input_done && in_pos == in_len) return set_err("bzip2 decompress error %d", kBzip2UnexpectedEof);
        }
    }
};

// One speculative block decode, shared by the reader and the worker running it.
struct Task {
    uint64_t start, end;
    int level;
    bool done = false;       // under the pool mutex
    bool cancelled = false;  // under the pool mutex: nobody wants the result
    BlockResult result;
};

}  // namespace

struct Bzip2Parallel {
    UniqueFd fd;
    uint64_t size = 0;
    int threads = 2;

    // ---- the magic search, ahead of the decoding ----
    std::vector<Candidate> cands;
    uint64_t scan_off = 0;  // next byte whose magics are still to be found
    int scan_level = 9;     // level of the stream the search is in
    HeapBuffer scan_buf;

    // ---- the worker pool ----
    BufferPool buffers;
    Scratch own_scratch;  // for the decodes the reader makes itself
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<std::shared_ptr<Task>> queue;  // waiting for a worker
    bool stop = false;
    ThreadSet pool;
    std::deque<std::shared_ptr<Task>> window;  // dispatched, in file order
    size_t next_dispatch = 0;                  // index in cands of the next task's start

    // ---- where the verified decoding stands ----
    enum class At : uint8_t { StreamStart, Block };
    At at = At::StreamStart;
    uint64_t stream_byte = 0;  // start of the current stream
    uint64_t block_bit = 0;    // the next block's (or the end marker's) magic
    uint64_t phase_from = 0;   // first byte the decoder fetches for the next block
    int level = 9;
    uint32_t combined = 0;

    // ---- what the reads have returned ----
    enum class Ev : uint8_t { Break, StreamEnd, Out, End, Fallback, Cut };
    struct Event {
        Ev kind;
        HeapBuffer data;
        size_t len = 0;
    };
    std::deque<Event> events;
    HeapBuffer cur;  // the block being handed out
    size_t cur_len = 0, cur_off = 0;
    bool have_cur = false;
    bool ended = false;
    uint64_t parallel_blocks = 0;
    uint64_t merges = 0;
    // Counts returned since the current stream began, run-length coded: the
    // serial decoder replays them when it takes over.
    std::vector<std::pair<uint64_t, uint64_t>> returned;
    std::unique_ptr<SerialBz2> serial;
    char failure[kErrSize] = {0};

    Bzip2Parallel() = default;
    Bzip2Parallel(const Bzip2Parallel &) = delete;
    Bzip2Parallel &operator=(const Bzip2Parallel &) = delete;
    ~Bzip2Parallel() { stop_pool(); }

    void stop_pool() {
        {
            std::lock_guard<std::mutex> lock(mu);
            stop = true;
            for (auto &t : queue) t->cancelled = true;
            queue.clear();
        }
        work_cv.notify_all();
        pool.join();
        window.clear();
    }

    void worker() {
        Scratch scratch;
        for (;;) {
            std::shared_ptr<Task> t;
            {
                std::unique_lock<std::mutex> lock(mu);
                work_cv.wait(lock, [&] { return stop || !queue.empty(); });
                if (stop) return;
                t = std::move(queue.front());
                queue.pop_front();
                if (t->cancelled) continue;
            }
            decode_block(fd.get(), t->start, t->end, t->level, scratch, buffers, &t->result);
            {
                std::lock_guard<std::mutex> lock(mu);
                t->done = true;
            }
            done_cv.notify_all();
        }
    }

    // Finds the magics of the next kScanBytes; false at the end of the file.
    bool scan_more() {
        if (scan_off >= size) return false;
        if (!scan_buf) scan_buf = HeapBuffer(kScanBytes + 8);
        if (!scan_buf) return false;
        const uint64_t want = std::min<uint64_t>(kScanBytes + 7, size - scan_off);
        const uint64_t got = pread_full(fd.get(), scan_buf.data(), want, scan_off);
        const unsigned char *p = scan_buf.data();
        const uint64_t span = std::min<uint64_t>(got, kScanBytes);
        const auto &hit = magic_filter().hit;
        for (uint64_t i = 0; i < span && i + 2 < got; ++i) {
            if (!hit[(p[i + 1] << 8) | p[i + 2]]) continue;
            for (unsigned k = 0; k < 8; ++k) {
                if (8 * i + k + 48 > 8 * got) break;
                const uint64_t v = bits_at(p, 8 * i + k, 48);
                if (v != kBlockMagic && v != kEndMagic) continue;
                const uint64_t bit = 8 * (scan_off + i) + k;
                if (v == kBlockMagic) {
                    cands.push_back({bit, Mark::Block, scan_level});
                    continue;
                }
                cands.push_back({bit, Mark::End, scan_level});
                unsigned char h[4];
                if (pread_full(fd.get(), h, 4, (bit + 80 + 7) / 8) == 4 && memcmp(h, "BZh", 3) == 0 &&
                    h[3] >= '1' && h[3] <= '9')
                    scan_level = h[3] - '0';
            }
        }
        scan_off += span;
        return span > 0;
    }

    // Whether candidate j is known, searching further as needed.
    bool have(size_t j) {
        while (j >= cands.size())
            if (!scan_more()) return false;
        return true;
    }

    // Index of the first candidate at or after bit, searching further as
    // needed; cands.size() when there is none.
    size_t candidate_from(uint64_t bit) {
        for (;;) {
            auto it = std::lower_bound(cands.begin(), cands.end(), bit,
                                       [](const Candidate &c, uint64_t b) { return c.bit < b; });
            if (it != cands.end()) return static_cast<size_t>(it - cands.begin());
            if (!scan_more()) return cands.size();
        }
    }

    // Keeps up to 2 x threads - 1 blocks dispatched ahead of the one being
    // handed out, so at most 2 x threads decoded blocks are held at once.
    void top_up() {
        const size_t cap = static_cast<size_t>(2 * threads - 1);
        next_dispatch = std::max(next_dispatch, candidate_from(block_bit));
        bool added = false;
        while (window.size() < cap) {
            if (!have(next_dispatch + 1)) break;
            const Candidate &c = cands[next_dispatch];
            const uint64_t end = cands[next_dispatch + 1].bit;
            ++next_dispatch;
            if (c.mark != Mark::Block) continue;
            auto t = std::make_shared<Task>();
            t->start = c.bit;
            t->end = end;
            t->level = c.level;
            window.push_back(t);
            {
                std::lock_guard<std::mutex> lock(mu);
                queue.push_back(std::move(t));
            }
            added = true;
        }
        if (added) work_cv.notify_all();
    }

    // The decode of [start, end) at the current level: the worker's when it
    // was dispatched, otherwise made here.
    BlockResult obtain(uint64_t start, uint64_t end) {
        {
            std::lock_guard<std::mutex> lock(mu);
            while (!window.empty() && window.front()->start < start) {
                window.front()->cancelled = true;
                window.pop_front();
            }
        }
        if (!window.empty() && window.front()->start == start && window.front()->end == end &&
            window.front()->level == level) {
            std::shared_ptr<Task> t = window.front();
            window.pop_front();
            {
                std::unique_lock<std::mutex> lock(mu);
                done_cv.wait(lock, [&] { return t->done; });
            }
            return std::move(t->result);
        }
        BlockResult r;
        decode_block(fd.get(), start, end, level, own_scratch, buffers, &r);
        return r;
    }

    static bool crosses_chunk(uint64_t from, uint64_t to) {
        const uint64_t lo = std::max<uint64_t>(from, 1);
        const uint64_t m = (lo + kChunk - 1) / kChunk * kChunk;
        return m < to;
    }

    void push(Ev kind) { events.push_back(Event{kind, HeapBuffer(), 0}); }

    // Works out what the serial decoder does next, as events.
    void plan() {
        if (at == At::StreamStart) {
            if (stream_byte >= size) return push(Ev::End);
            unsigned char h[4];
            if (pread_full(fd.get(), h, 4, stream_byte) != 4 || memcmp(h, "BZh", 3) != 0 || h[3] < '1' ||
                h[3] > '9')
                return push(Ev::Fallback);
            level = h[3] - '0';
            combined = 0;
            block_bit = 8 * stream_byte + 32;
            phase_from = stream_byte;
            at = At::Block;
        }
        size_t i = candidate_from(block_bit);
        if (i > 4096 && i > cands.size() / 2) {
            // Candidates behind the decoding are never looked at again.
            cands.erase(cands.begin(), cands.begin() + static_cast<long>(i));
            next_dispatch = next_dispatch > i ? next_dispatch - i : 0;
            i = 0;
        }
        if (i == cands.size() || cands[i].bit != block_bit) return push(Ev::Fallback);
        if (cands[i].mark == Mark::End) {
            if (block_bit + 80 > 8 * size) return push(Ev::Fallback);
            unsigned char c[5];
            const uint64_t byte = (block_bit + 48) / 8;
            const uint64_t n = std::min<uint64_t>(5, size - byte);
            memset(c, 0, sizeof c);
            if (pread_full(fd.get(), c, n, byte) != n) return push(Ev::Fallback);
            if (static_cast<uint32_t>(bits_at(c, (block_bit + 48) % 8, 32)) != combined)
                return push(Ev::Fallback);
            const uint64_t next = (block_bit + 80 + 7) / 8;
            if (crosses_chunk(phase_from, next)) push(Ev::Break);
            push(Ev::StreamEnd);
            stream_byte = next;
            at = At::StreamStart;
            return;
        }
        top_up();
        size_t j = i + 1;
        for (int tries = 0;; ++tries) {
            if (!have(j)) return plan_cut();
            const uint64_t end = cands[j].bit;
            BlockResult r = obtain(block_bit, end);
            if (r.verdict == Verdict::Good) {
                const uint64_t next_from = (end + 7) / 8;
                if (crosses_chunk(phase_from, next_from)) push(Ev::Break);
                events.push_back(Event{Ev::Out, std::move(r.out), r.len});
                ++parallel_blocks;
                combined = rotl1(combined) ^ r.crc;
                block_bit = end;
                phase_from = next_from;
                return;
            }
            if (r.verdict == Verdict::Bad || tries == kMaxMerges) return push(Ev::Fallback);
            ++j;
            ++merges;
        }
    }

    // No boundary follows the block: the file may end inside it. When its
    // bits decode without a fault and want more before any output, the
    // serial decoder runs dry at the end of the file, refills nothing and
    // fails as cut; anything else is the serial decoder's to find out.
    void plan_cut() {
        BlockResult r;
        decode_block(fd.get(), block_bit, 8 * size, level, own_scratch, buffers, &r, true);
        if (r.verdict != Verdict::Cut) return push(Ev::Fallback);
        if (crosses_chunk(phase_from, size)) push(Ev::Break);
        push(Ev::Break);  // dry at the end of the file
        push(Ev::Cut);
    }

    int64_t finish(uint64_t n) {
        if (n > 0) {
            if (!returned.empty() && returned.back().first == n)
                ++returned.back().second;
            else
                returned.emplace_back(n, 1);
        }
        return static_cast<int64_t>(n);
    }

    // The serial decoder takes over at the start of the current stream: it
    // replays the reads already answered in this stream, then answers this
    // one from its beginning.
    int64_t take_over(unsigned char *out, uint64_t len) {
        stop_pool();
        events.clear();
        have_cur = false;
        cur = HeapBuffer();
        serial = std::make_unique<SerialBz2>(fd.get());
        if (!serial->start(stream_byte)) return fail(set_err("out of memory"));
        HeapBuffer spare;
        for (const auto &[n, count] : returned) {
            unsigned char *dst = out;
            if (n > len) {
                if (spare.size < n) spare = HeapBuffer(n);
                if (!spare) return fail(set_err("out of memory"));
                dst = spare.data();
            }
            for (uint64_t k = 0; k < count; ++k) {
                int64_t got = serial->read(dst, n);
                if (got < 0) return fail(-1);
                if (static_cast<uint64_t>(got) != n)
                    return fail(set_err("bzip2 parallel decoder lost its place in the stream"));
            }
        }
        returned.clear();
        return serial_read(out, len);
    }

    int64_t serial_read(unsigned char *out, uint64_t len) {
        int64_t n = serial->read(out, len);
        if (n < 0) return fail(-1);
        return n;
    }

    int64_t fail(int64_t rc) {
        snprintf(failure, sizeof failure, "%s", g_err[0] ? g_err : "bzip2 decode failed");
        return rc;
    }

    int64_t read(unsigned char *out, uint64_t len) {
        if (failure[0]) return set_err("%s", failure);
        if (serial) return serial_read(out, len);
        if (ended || len == 0) return 0;
        const uint64_t space = std::min<uint64_t>(len, UINT_MAX);
        uint64_t produced = 0;
        for (;;) {
            if (have_cur) {
                if (produced == space) return finish(produced);
                const uint64_t k = std::min<uint64_t>(space - produced, cur_len - cur_off);
                memcpy(out + produced, cur.data() + cur_off, k);
                produced += k;
                cur_off += k;
                if (cur_off < cur_len) return finish(produced);
                have_cur = false;
                buffers.give(std::move(cur));
                continue;
            }
            if (events.empty()) plan();
            Event ev = std::move(events.front());
            events.pop_front();
            switch (ev.kind) {
            case Ev::Out:
                cur = std::move(ev.data);
                cur_len = ev.len;
                cur_off = 0;
                have_cur = cur_len > 0;
                break;
            case Ev::Break:
                if (produced > 0) return finish(produced);
                break;
            case Ev::StreamEnd:
                // The next stream's record starts with the next read, or with
                // this one when it has produced nothing yet.
                if (produced > 0) {
                    returned.clear();
                    return static_cast<int64_t>(produced);
                }
                returned.clear();
                break;
            case Ev::End:
                ended = true;
                return finish(produced);
            case Ev::Fallback:
                return take_over(out, len);
            case Ev::Cut:
                stop_pool();
                return fail(set_err("bzip2 decompress error %d", kBzip2UnexpectedEof));
            }
        }
    }
};

int bzip2_parallel_open(const char *path, int threads, Bzip2Parallel **out, bool small_serial) {
    *out = nullptr;
    std::unique_ptr<Bzip2Parallel> d(new (std::nothrow) Bzip2Parallel);
    if (!d) return set_err("out of memory");
    d->fd.reset(::open(path, O_RDONLY | O_CLOEXEC));
    if (!d->fd) return set_err("open %s: %s", path, strerror(errno));
    struct stat st;
    if (fstat(d->fd.get(), &st) != 0) return set_err("stat %s: %s", path, strerror(errno));
    if (!S_ISREG(st.st_mode)) return 0;
    d->size = static_cast<uint64_t>(st.st_size);
    d->threads = std::max(2, threads);
    unsigned char h[4];
    if (pread_full(d->fd.get(), h, 4, 0) == 4 && h[3] >= '1' && h[3] <= '9') d->scan_level = h[3] - '0';
    if (small_serial) {
        d->scan_more();
        const auto blocks = std::count_if(d->cands.begin(), d->cands.end(),
                                          [](const Candidate &c) { return c.mark == Mark::Block; });
        if (d->scan_off >= d->size && blocks < 2) return 0;
    }
    try {
        d->pool.threads.reserve(static_cast<size_t>(d->threads));
        for (int i = 0; i < d->threads; ++i) d->pool.threads.emplace_back([p = d.get()] { p->worker(); });
    } catch (const std::exception &) {
        // With no thread started the serial decoder does the work.
        if (d->pool.threads.empty()) d->threads = 0;
    }
    if (d->pool.threads.empty()) return 0;
    d->threads = static_cast<int>(d->pool.threads.size());
    *out = d.release();
    return 0;
}

int64_t bzip2_parallel_read(Bzip2Parallel *d, void *buf, uint64_t len) {
    return d->read(static_cast<unsigned char *>(buf), len);
}

Bzip2ParallelStats bzip2_parallel_stats(const Bzip2Parallel *d) {
    return Bzip2ParallelStats{d->parallel_blocks, d->merges, d->serial != nullptr};
}

void bzip2_parallel_close(Bzip2Parallel *d) { delete d; }
