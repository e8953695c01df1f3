// Reads a stream filter to its end in fixed pieces and checks that its end,
// or its failure, stays put.
#include "support/filter_drain.h"

#include <gtest/gtest.h>

namespace fx {

// Opens a filter on path and reads it to its end (or first failure) in
// pieces of `chunk` bytes, then reads once more to see the end stays put.
Drained drain(const std::string &path, const std::string &name, FormatKind kind, size_t chunk, int threads) {
    Drained d;
    StreamFilter *f = nullptr;
    d.open_rc = filter_open(path.c_str(), name.c_str(), kind, &f, threads);
    if (d.open_rc != 0) {
        d.err = quillarch_last_error();
        EXPECT_EQ(f, nullptr);
        return d;
    }
    std::string buf(chunk, '\0');
    for (;;) {
        d.last = filter_read(f, buf.data(), chunk);
        if (d.last <= 0) break;
        EXPECT_LE(static_cast<size_t>(d.last), chunk);
        d.data.append(buf.data(), static_cast<size_t>(d.last));
    }
    if (d.last < 0) {
        d.err = quillarch_last_error();
        clear_err();
        EXPECT_EQ(filter_read(f, buf.data(), chunk), -1) << "a failed filter stays failed";
        EXPECT_EQ(quillarch_last_error(), d.err);
    } else {
        EXPECT_EQ(filter_read(f, buf.data(), chunk), 0) << "a read after the end";
    }
    filter_close(f);
    return d;
}

}  // namespace fx
