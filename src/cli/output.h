// What the command line prints: listing lines (plain and JSON), search
// matches, the statistics line, and the callbacks handed to the engine.
#pragma once

#include "quillarch.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

// Process-wide output state, written while the arguments are read and only
// read once the engine runs.
extern int32_t quiet;     // -q: no statistics line, no match count
extern int32_t json_out;  // --json: listing as JSON lines
extern std::mutex print_mu;  // held by list_cb for the whole of one line

// Writes text with JSON string escaping: '"' and '\' get a backslash, bytes
// below 32 become \u00XX, every other byte (127..255 included) is unchanged.
void write_json_escaped(FILE *out, const char *text);
// One listing line for the entry, plain or JSON.
void write_list_line(FILE *out, const Entry *e, bool json);
// One search match line: chain!name:line:first 300 bytes of the line.
void write_match_line(FILE *out, const char *chain, const char *name, uint64_t line_no,
                      const char *line);
// The statistics line of one walk with the given backend label.
void write_stats_line(FILE *out, const char *label, const WalkStats *st, const char *backend);

// The engine-facing pieces: list_cb prints to standard output under
// print_mu and reads nothing; match_cb prints a match line; stdout_sink writes
// cat bytes with one buffered write (the count, or -1 when not all went out).
int list_cb(const Entry *e, const Source *src, void *user);
int match_cb(const char *chain, const char *name, uint64_t line_no, const char *line, void *user);
int64_t stdout_sink(void *user, const void *bytes, uint64_t len);
// The statistics line on standard error, with the thread's backend label.
void print_stats(const char *label, const WalkStats *st);
