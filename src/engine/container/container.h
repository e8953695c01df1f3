// Slice container family, internal declarations: the parsed WELGPU01 and
// ZOVUZO01 headers, CRC-32C, the ordered parallel slice pipeline, and the
// torgpu tool fallback that decodes what the pipeline cannot.
#pragma once

#include "../codecs/oneshot.h"
#include "../walk/deliver.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- format ----

constexpr uint32_t kTorMaxCodec = 44;
constexpr uint64_t kTorMaxSlices = 16000000;
constexpr uint64_t kTorMaxNameLen = 4096;
constexpr uint32_t kTorMaxJsonLen = 67108864;  // 64 MiB of ZOVUZO01 header text
constexpr uint64_t kTorHeaderLen = 64;
constexpr uint64_t kTorEntryLen = 48;
// Slices larger than this go to the torgpu tool when it exists.
constexpr uint64_t kTorLargeSlice = 536870912;  // 512 MiB

// Codec ids of the slices that the engine decodes itself.
enum TorCodec : uint32_t {
    kCodecStore = 0,
    kCodecDeflate = 1,
    kCodecZstd = 2,
    kCodecLz4 = 3,
    kCodecSnappy = 4,
    kCodecGdeflate = 5,
    kCodecXz = 8,
    kCodecBrotli = 11,
    kCodecGzip = 14,
    kCodecBzip2 = 16,
};

// Name of a codec id ("?" past the table).
const char *tor_codec_name(uint32_t codec);

struct TorSlice {
    uint64_t offset = 0;
    uint64_t comp_size = 0;
    uint64_t uncomp_size = 0;
    uint64_t out_offset = 0;  // position of the slice in the decoded file
    uint32_t codec = 0;
    uint32_t crc_uncomp = 0;
    uint32_t crc_comp = 0;
};

struct TorContainer {
    int kind = 0;  // 0 WELGPU01, 1 ZOVUZO01
    std::string path;
    std::string stored_name;
    uint64_t original_size = 0;
    uint64_t slice_count = 0;
    uint32_t default_codec = 0;
    uint32_t flags = 0;
    std::unique_ptr<TorSlice[]> slices;  // absent for ZOVUZO01
    HeapBuffer dict;                     // empty when there is no dictionary
    uint64_t dict_len = 0;
    char codec_name[40] = {0};
    int native = 0;  // every slice is decoded in-process
};

// Reads and validates a container header (nothing of the slice payloads).
// out owns whatever was allocated, also on failure; 0 or -1 (set_err).
int tor_parse(const char *path, const char *display_name, TorContainer *out);

// The name of a container without a stored one: the last path component cut
// at its last "." (not a leading one), or "data" when nothing is left.
std::string tor_fallback_name(const char *display_name);

// ---- slice decoding ----

// Decodes one whole slice: src holds comp_size stored bytes, dst has room for
// exactly uncomp_size. 0, or -1 with a "torgpu: ..." message.
int tor_decode_slice(const TorContainer *c, const TorSlice *s, const unsigned char *src,
                     unsigned char *dst);

// The brotli case of tor_decode_slice with the decode function given (null
// when the library is missing), so a test can take the library away.
int tor_decode_brotli(BrotliDecodeFn fn, const TorSlice *s, const unsigned char *src, unsigned char *dst);

// Reads, checks both CRC-32C values and decodes slice index through fd.
// Returns the decoded bytes (exactly uncomp_size), or an empty buffer: with
// errbuf (kErrSize bytes) empty for an empty slice, else holding the failure.
// stored, when given, is a buffer for the stored bytes that is kept and grown
// across calls (one per worker); spare, when large enough, becomes the
// decoded buffer (the returned buffer may be larger than the slice).
HeapBuffer tor_decode_one(const TorContainer *c, int fd, uint64_t index, char *errbuf,
                          HeapBuffer *stored = nullptr, HeapBuffer spare = HeapBuffer());

// ---- CRC-32C ----

// CRC-32C (Castagnoli) of len bytes, from the fixed initial value; the
// processor's crc32 instruction when it has SSE4.2, slicing-by-8 otherwise.
uint32_t crc32c(const void *data, size_t len);
// The two paths on their own, for tests and benchmarks.
uint32_t crc32c_table(const void *data, size_t len);
uint32_t crc32c_hw(const void *data, size_t len);  // only when crc32c_hw_available()
int crc32c_hw_available();

// ---- the entry's stream ----

constexpr int kTorMaxWorkers = 64;
constexpr uint64_t kTorWindowBytes = 268435456;  // 256 MiB of decoded slices waiting

struct TorStream {
    TorContainer *container = nullptr;
    WalkContext *walk = nullptr;
    HeapBuffer spool_buf;  // stdio buffer of spool; outlives it
    UniqueFile spool;      // the tool's output (tool path only)
    char spool_path[kPathSize] = {0};
    int materialized = 0;
    int failed = 0;
    int pipeline = 0;
    int started = 0;

    // Shared with the workers, under lock.
    std::mutex lock;
    std::condition_variable slice_ready;  // the reader waits for slice next_read
    std::condition_variable window_open;  // workers wait for the window to move (or stop)
    int stop = 0;
    int error_seen = 0;
    std::unique_ptr<HeapBuffer[]> buffers;
    std::unique_ptr<uint8_t[]> slice_state;  // 0 pending, 1 decoded, 2 failed
    uint64_t next_claim = 0;
    uint64_t next_read = 0;
    uint64_t window = 0;
    char error[kErrSize] = {0};
    // Decoded buffers the reader is done with, handed to the next slices, so
    // the steady state neither allocates nor faults in fresh pages (and never
    // returns them to the kernel, which stalls every thread of the process).
    // Holds at most window + 1 buffers: no more are ever in use at once.
    std::vector<HeapBuffer> spare;

    // The reader's own: the slice being returned, taken out of buffers so
    // that copying it needs no lock.
    HeapBuffer current;
    uint64_t read_pos = 0;
    int have_current = 0;
    // When the reading thread decodes (no workers): its descriptor and its
    // stored-bytes buffer, kept across slices.
    UniqueFd reader_fd;
    HeapBuffer reader_stored;

    std::unique_ptr<std::thread[]> workers;  // absent when none could be started
    int workers_started = 0;
    int worker_count = 0;  // workers asked for; those started come from the walk's thread budget
};

// Decides at the first read how the entry's bytes are produced (limits, the
// mode, native pipeline or the tool). 0 when reads can go on; -1 otherwise,
// the message only at the first call.
int tor_materialize(TorStream *s);

// Starts the workers of the native pipeline; 0 or -1 (set_err).
int tor_pipeline_start(TorStream *s);
// The pipeline's ordered read: never mixes bytes of two slices in one call.
int64_t tor_stream_read(TorStream *s, void *buf, uint64_t len);
// Stops and joins the workers, releases the buffers.
void tor_pipeline_stop(TorStream *s);

// The entry's Source read: materializes, then reads the pipeline or spool.
int64_t tor_read(void *stream, void *buf, uint64_t len);

// ---- the torgpu tool ----

// "torgpu-auto" etc.: 0 auto, 1 cpu, 2 gpu; -1 for an invalid value.
int tor_mode_from_env();

// Runs the tool on s's container into a spool file and opens it as s->spool.
int tor_run_tool(TorStream *s, int mode);

// Walks a slice container as one entry.
int tor_walk(WalkContext *w, const char *path, const char *name, const char *chain,
             int depth);
