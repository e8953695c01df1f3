// bzip2 files through the command line on several threads and on one: the
// same output, messages and exit status for cat, test and a tar.bz2 listing,
// good and corrupt.
#include "cli_support.h"
#include "support/test_labels.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class CliBzip2Threads : public cli_test::CliRun {};

THREADED_TEST_F(CliBzip2Threads, ThreadsChangeNothingButSpeed) {
    const fx::Bytes data = fx::text_lines(150000) + fx::random_bytes(400000, 9);
    const fx::Bytes bz = fx::bzip2(data);
    fx::Bytes corrupt = bz;
    corrupt[bz.size() * 3 / 4] = static_cast<char>(corrupt[bz.size() * 3 / 4] ^ 0x01);
    work.write("big.txt.bz2", bz + fx::bzip2("tail\n"));
    work.write("bad.txt.bz2", corrupt);
    work.write("tree.tar.bz2", fx::bzip2(fx::tar({{"a.txt", data}, {"b/c.txt", "small\n"}})));
    for (const char *cmd : {"cat", "test", "list"}) {
        for (const char *file : {"big.txt.bz2", "bad.txt.bz2", "tree.tar.bz2"}) {
            SCOPED_TRACE(std::string(cmd) + " " + file);
            fx::RunResult one = run({"-q", "-j", "1", cmd, file});
            fx::RunResult many = run({"-q", "-j", "8", cmd, file});
            EXPECT_EQ(many.code, one.code);
            EXPECT_TRUE(many.out == one.out);
            EXPECT_EQ(many.err, one.err);
        }
    }
    fx::RunResult r = run({"-j", "8", "cat", "big.txt.bz2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == data + "tail\n");
    EXPECT_NE(run({"-j", "8", "cat", "bad.txt.bz2"}).err.find("bzip2 decompress error -4"), std::string::npos);
}

}  // namespace
