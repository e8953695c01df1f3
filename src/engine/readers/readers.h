// Native readers, internal declarations: the single-stream decompression
// filter, the tar reader and the zip reader.
#pragma once

#include "../walk/deliver.h"

// ---- stream decompression filter (gzip, bzip2, xz/lzma, zstd, lz4) ----

struct StreamFilter;
// Opens path and the decoder for kind (3..7); name decides xz or legacy lzma.
// A bzip2 file may be decoded on up to `threads` threads (2 or more); its
// bytes, read results and messages stay those of the single-threaded decoder.
// On failure nothing stays open, g_err holds the message and *out is null.
int filter_open(const char *path, const char *name, FormatKind kind, StreamFilter **out, int threads = 1);
// Whether the decoder filter_open picks for kind and name can use threads.
bool filter_is_threaded(const char *name, FormatKind kind);
int64_t filter_read(void *filter, void *buf, uint64_t len);
void filter_close(void *filter);

// ---- tar ----

// Walks a tar archive from `in`, delivering every member; closes `in` on
// every path before returning.
int tar_walk(WalkContext *w, const char *chain, int depth, ByteStream in);

// ---- zip ----

struct ZipIndex;
// Builds the index from the central directory; nothing stays open on failure.
int zip_read_index(const char *path, ZipIndex **out);
void zip_index_free(ZipIndex *index);
// Decodes and delivers every member, frees the index, returns the walk status.
int zip_walk(WalkContext *w, ZipIndex *index, const char *chain, int depth);
