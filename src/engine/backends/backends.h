// Delegated backends, internal declarations: libarchive and the external
// extractor programs.
#pragma once

#include "../walk/deliver.h"

// Walks path with libarchive. *member_ended is set to 1 when a member ended
// the walk (the entry limit or a non-zero delivery result), 0 when libarchive
// itself could not read the archive.
int libarchive_walk(WalkContext *w, const char *path, const char *chain, int depth,
                    int *member_ended);

// Unpacks path with an outside tool into a private temporary directory and
// delivers what it finds there.
int external_walk(WalkContext *w, const char *path, FormatKind kind, const char *chain,
                  int depth);
