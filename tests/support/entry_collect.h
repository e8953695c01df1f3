// The one collecting callback of the tests: it records every delivered member
// (bytes, type, the verdict of reading it), reads all of it or a set part,
// and measures how many callbacks and threads were live at once; with walk
// and test wrappers over the public engine.
#pragma once

#include "quillarch.h"
#include "support/fixtures.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fx {

struct Delivered {
    std::string chain;
    std::string name;
    Bytes bytes;
    std::string verdict;  // "ok", or the message of the read that failed
    int64_t size = 0;
    int64_t packed_size = 0;
    bool is_dir = false, is_link = false, is_encrypted = false;
    uint32_t mode = 0;
    std::thread::id thread;
    std::string key() const { return chain.empty() ? name : chain + "!" + name; }
};

struct Collector {
    uint64_t piece = 65536;     // bytes asked per read
    bool read_data = true;      // false: deliveries are only recorded (as list does)
    uint64_t read_limit = UINT64_MAX;  // bytes read at most from a member ...
    std::string limited;        // ... from the member of this name alone, when set
    bool keep_going = false;    // a failed read is recorded and the walk goes on
    int sleep_us = 0;           // time spent in each callback (to overlap them)
    std::string stop_at;        // the callback returns 42 for this member name

    std::mutex mu;
    std::vector<Delivered> got;
    std::atomic<int> live{0};
    std::atomic<int> max_live{0};
    std::atomic<int> max_threads{0};  // most threads of the process seen in a callback
};

int collect_cb(const Entry *e, const Source *src, void *user);

struct WalkResult {
    int rc = 0;
    std::string err;
    WalkStats stats{};
};

// threads: Limits.threads; list: quillarch_list (serial, no probing);
// nested 0: members are not probed for nested archives (so a member's first
// read is the callback's).
WalkResult walk(const std::string &path, int threads, Collector *c, bool list = false, int nested = 1);
// quillarch_test with threads.
WalkResult test(const std::string &path, int threads);

// Bytes per member key; verdicts per member key.
std::map<std::string, Bytes> bytes_by_key(const Collector &c);
std::map<std::string, std::string> verdicts_by_key(const Collector &c);
std::vector<std::string> names_in_order(const Collector &c);

// Threads of this process now (from /proc/self/status).
int process_threads();
// The same, after one thread has been started and joined, so that helper
// threads a runtime starts with the first thread (ThreadSanitizer's) are
// already counted.
int baseline_threads();

}  // namespace fx
