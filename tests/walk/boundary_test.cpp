// The C boundary: an exception thrown inside a walk (an allocation failure,
// injected through the test seam) never leaves an engine function; the call
// fails with "out of memory", on the calling thread and on zip workers alike.
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "support/fixtures.h"
#include "support/test_labels.h"
#include "support/zip_writer.h"

// C++ callers see in the type that the engine never throws.
static_assert(noexcept(quillarch_walk(nullptr, nullptr, nullptr, nullptr, nullptr)));
static_assert(noexcept(quillarch_search(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)));
static_assert(noexcept(quillarch_backend_available(0)));

namespace {

[[noreturn]] void throw_bad_alloc() { throw std::bad_alloc(); }

struct FaultHook {
    FaultHook() { g_alloc_fault_hook = throw_bad_alloc; }
    ~FaultHook() { g_alloc_fault_hook = nullptr; }
};

int ignore_entry(const Entry *, const Source *, void *) { return 0; }

// An archive holding a nested gzip member, so delivery spools it (where the
// seam is placed) on whichever thread delivers.
std::string nested_zip(const fx::TempDir &dir, int members) {
    std::vector<zw::Member> ms;
    for (int i = 0; i < members; ++i)
        ms.push_back(zw::file("inner" + std::to_string(i) + ".gz", fx::gzip("nested text\n"), zw::kDeflate));
    return dir.write("outer.zip", zw::make_zip(ms));
}

THREADED_TEST(CBoundaryThreads, AllocationFailureBecomesAMessage) {
    fx::TempDir dir;
    struct Case {
        const char *what;
        std::string path;
        int threads;
    } cases[] = {
        {"tar.gz on the calling thread", dir.write("a.tar.gz", fx::gzip(fx::tar({{"x.gz", fx::gzip("x\n")}}))), 1},
        {"zip, one thread", nested_zip(dir, 1), 1},
        {"zip workers", nested_zip(dir, 16), 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Limits lim;
        quillarch_limits_default(&lim);
        lim.threads = c.threads;
        WalkStats st{};
        {
            FaultHook hook;
            EXPECT_EQ(quillarch_walk(c.path.c_str(), &lim, ignore_entry, nullptr, &st), -1);
            EXPECT_STREQ(quillarch_last_error(), "out of memory");
            EXPECT_EQ(quillarch_test(c.path.c_str(), &lim, &st), -1);
            EXPECT_STREQ(quillarch_last_error(), "out of memory");
        }
        // Without the fault the same walk succeeds: the failure came from the seam.
        EXPECT_EQ(quillarch_test(c.path.c_str(), &lim, &st), 0) << quillarch_last_error();
    }
}

}  // namespace
