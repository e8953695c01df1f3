// Native readers, internal declarations: the single-stream decompression
// filter, the tar reader and the zip reader.
#pragma once

#include "../walk/deliver.h"

// ---- stream decompression filter (gzip, bzip2, xz/lzma, zstd, lz4) ----

struct StreamFilter;
// Opens path and the decoder for kind (3..7); name decides xz or legacy lzma.
// An xz stream or a bzip2 file may be decoded on up to `threads` threads (2
// or more); its bytes, read results and messages stay those of the
// single-threaded decoder.
// On failure nothing stays open, g_err holds the message and *out is null.
int filter_open(const char *path, const char *name, FormatKind kind, StreamFilter **out, int threads = 1);
// Whether the decoder filter_open picks for kind and name can use threads.
bool filter_is_threaded(const char *name, FormatKind kind);
// A bzip2 filter given threads that decodes on this thread after all (a file
// of one block, a pipe): the threads can go back to the walk.
bool filter_left_threads_unused(const StreamFilter *f);
int64_t filter_read(void *filter, void *buf, uint64_t len);
void filter_close(void *filter);

// ---- tar ----

// Walks a tar archive from `in`, delivering every member; closes `in` on
// every path before returning.
int tar_walk(WalkContext *w, const char *chain, int depth, ByteStream in);

// ---- tar sparse members ----

// One stored run of a sparse member's data, at `offset` in the real file.
struct SparseSegment {
    uint64_t offset;
    uint64_t size;
};
struct SparseMap {
    std::vector<SparseSegment> segments;
    uint64_t real_size = 0;
};
// Appends a segment; fails past the map's size ceiling.
int sparse_add(SparseMap &m, uint64_t offset, uint64_t size);
// The map is in order, without overlaps, inside real_size, and its segments
// add up to the `stored` data bytes; else fails naming the member.
int sparse_check(const SparseMap &m, uint64_t stored, const char *name);
// Appends the pairs of a GNU.sparse.map value ("offset,size,...").
int sparse_parse_list(const char *text, SparseMap &m);
// Reads decimal digits at *text (advancing it); fails when they overflow.
int parse_decimal(const char **text, uint64_t *out);
// Reads the map at the start of a version 1.0 member's data, through to the
// end of the block where it ends; the segments' bytes follow.
int sparse_read_map_v1(const Source &data, SparseMap &m);

// The real content of a sparse member: segments from `data` (the stored
// bytes), zeros between them and after the last, up to real_size.
struct SparseSource {
    Source data;
    const SparseMap *map;
    uint64_t pos = 0;
    size_t segment = 0;
};
int64_t sparse_read(void *ctx, void *buf, uint64_t len);

// ---- zip ----

struct ZipIndex;
// Builds the index from the central directory; nothing stays open on failure.
int zip_read_index(const char *path, ZipIndex **out);
void zip_index_free(ZipIndex *index);
// Decodes and delivers every member, frees the index, returns the walk status.
int zip_walk(WalkContext *w, ZipIndex *index, const char *chain, int depth);
