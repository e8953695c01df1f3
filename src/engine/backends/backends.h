// Delegated backends, internal declarations: libarchive and the external
// extractor programs.
#pragma once

#include "../walk/deliver.h"

// Walks path with libarchive. *announced is set to 1 once a member has been
// announced to the walk: from then on the result is final (a later failure is
// libarchive's message, a member's own result passes through), and no other
// reader may walk the archive again. 0 means libarchive could not read the
// archive at all and the caller may try another reader.
int libarchive_walk(WalkContext *w, const char *path, const char *chain, int depth,
                    int *announced);

// Unpacks path with an outside tool (arj, the brenz tool, or unar) into a
// private temporary directory and delivers what it finds there, in sorted
// order; the directory is removed on every path. *announced (when given) is
// set to 1 once an unpacked entry has been announced: a failure after that
// is the entry's, with its own message, not the tool's.
int external_walk(WalkContext *w, const char *path, FormatKind kind, const char *chain,
                  int depth, int *announced = nullptr);
