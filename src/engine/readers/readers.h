// Native readers, internal declarations: the single-stream decompression
// filter, the tar reader and the zip reader.
#pragma once

#include "../walk/deliver.h"

// ---- stream decompression filter (gzip, bzip2, xz/lzma, zstd, lz4) ----

struct StreamFilter;
// Opens path and the decoder for kind (3..7); name decides xz or legacy lzma.
// On failure nothing stays open, g_err holds the message and *out is null.
int filter_open(const char *path, const char *name, FormatKind kind, StreamFilter **out);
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
