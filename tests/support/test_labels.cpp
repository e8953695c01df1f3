// The label registry behind test_labels.h, and the count of threads started,
// which lets the runner tell which tests start threads.
#include "support/test_labels.h"
#include "support/thread_watch.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>

namespace qa {

namespace {

// Filled during static initialisation, read once tests run.
std::map<std::string, std::vector<std::string>> &registry() {
    static std::map<std::string, std::vector<std::string>> r;
    return r;
}

std::atomic<uint64_t> g_threads_started{0};

}  // namespace

bool add_label(const char *suite, const char *name, const char *label) {
    registry()[std::string(suite) + "." + name].push_back(label);
    return true;
}

std::vector<std::string> labels_of(const std::string &suite_name, const std::string &test_name) {
    // "Prefix/Suite" -> "Suite"; "Name/param" -> "Name".
    const size_t s = suite_name.rfind('/');
    const std::string suite = s == std::string::npos ? suite_name : suite_name.substr(s + 1);
    const std::string name = test_name.substr(0, test_name.find('/'));
    auto it = registry().find(suite + "." + name);
    return it == registry().end() ? std::vector<std::string>{} : it->second;
}

uint64_t threads_started() { return g_threads_started.load(std::memory_order_relaxed); }

}  // namespace qa

// Every thread of the test binary, std::thread's included, is started here
// first: the definition in the executable takes precedence over the C
// library's (and a sanitizer runtime's), which it then calls.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    qa::g_threads_started.fetch_add(1, std::memory_order_relaxed);
    return real(thread, attr, start, arg);
}
