// Slice container family, internal declarations.
#pragma once

#include "../walk/deliver.h"

// Walks a slice container as one entry.
int tor_walk(WalkContext *w, const char *path, const char *name, const char *chain,
             int depth);
