// Parallel bzip2 decoding: a file of concatenated bzip2 streams decoded block
// by block on several threads, as a pull source whose reads return exactly
// what the serial libbz2 filter returns, call for call.
#pragma once

#include "../core/core.h"

#include <memory>

struct Bzip2Parallel;

// Memory: at most 2 x threads decoded blocks are held at once (about 1 MB of
// text each at -9; a block of long runs of one byte can reach 46 MB, as bzip2
// packs up to 100 kB x level bytes after its first run-length step), plus per
// thread libbz2's 400 kB x level work area and the block's compressed bytes
// twice.
//
// Opens path for decoding on `threads` (2 or more) decoder threads. Returns
// 0 with *out set; 0 with *out null when the serial decoder should do it: the
// input cannot be read out of order (not a regular file), or, with
// `small_serial`, the file is small and holds fewer than two blocks, so that
// threads cannot help; or -1 with the message.
int bzip2_parallel_open(const char *path, int threads, Bzip2Parallel **out, bool small_serial = true);
// Up to len decoded bytes: the count, 0 at the end, -1 with the message
// ("bzip2 decompress error %d"). A failed read fails again on every call.
int64_t bzip2_parallel_read(Bzip2Parallel *d, void *buf, uint64_t len);
// What the decoder has done so far: blocks handed out from the threads,
// merges, and whether the serial decoder has taken over (tests check the
// path taken).
struct Bzip2ParallelStats {
    uint64_t parallel_blocks;
    uint64_t merges;  // candidate blocks joined to the next (a magic inside block data)
    bool serial;
};
Bzip2ParallelStats bzip2_parallel_stats(const Bzip2Parallel *d);
// Stops the threads and releases everything.
void bzip2_parallel_close(Bzip2Parallel *d);

struct Bzip2ParallelClose {
    void operator()(Bzip2Parallel *d) const { bzip2_parallel_close(d); }
};
using Bzip2ParallelOwner = std::unique_ptr<Bzip2Parallel, Bzip2ParallelClose>;
