// Operations, internal declarations: what is done with each delivered entry.
#pragma once

#include "../core/core.h"

#include <regex.h>

struct ExtractContext {
    const char *destdir;
};
// Creates path and its parents; 0 when it is a directory afterwards.
int mkdirs(const char *path);
int extract_cb(const Entry *e, const Source *src, void *user);

int test_cb(const Entry *e, const Source *src, void *user);

struct CatContext {
    const char *pattern;
    OutputSink sink;
    void *sink_user;
    uint64_t matched;
};
int cat_cb(const Entry *e, const Source *src, void *user);

struct SearchContext {
    SearchOptions opts;
    regex_t re;
    int has_regex;
    MatchCallback cb;
    void *match_user;
    std::atomic<uint64_t> match_count{0};
    std::mutex report_mutex;
};
int search_cb(const Entry *e, const Source *src, void *user);
