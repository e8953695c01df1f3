// ISA-L's inflate behind the same step as zlib's, with the gzip and zlib
// wrappers read here so that every fault keeps zlib's words. Private to the
// codec layer; built only when ISA-L is there.
#pragma once

#include "codecs.h"

struct FastInflate;
// Null when out of memory.
FastInflate *fast_inflate_new(InflateWrap wrap);
void fast_inflate_free(FastInflate *d);
// Ready for the next member; input it already holds stays with it.
void fast_inflate_restart(FastInflate *d);
CodecStep fast_inflate_step(FastInflate *d, CodecIn in, CodecOut out);
// Input taken from earlier spans that the next member begins with.
bool fast_inflate_holds_input(const FastInflate *d);
