// A Debian package made by dpkg-deb: the ar container through libarchive,
// its compressed tarballs walked as nested archives, and a small linker
// script named like a static library delivered as the plain file it is.
#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The size of a real one in libc6-dev; no reader opens it, and every command
// must still go through the package.
const std::string kLinkerScript =
    "/* GNU ld script\n*/\nOUTPUT_FORMAT(elf64-x86-64)\n"
    "GROUP ( /lib/x86_64-linux-gnu/libm.so.6  AS_NEEDED ( /lib/x86_64-linux-gnu/libmvec.so.1 ) )\n";
// These 23 bytes, newline included, are the size the listing test expects for readme.txt, so a
// change here must be matched in its readme lines.
const std::string kReadme = "hello from the package\n";

// Each test gets a freshly built package and runs the quillarch command on it as a separate
// process, checking exit code, output and extracted files.
class DebPackage : public backend_test::BackendTest {
protected:
    std::string deb, data;

    void SetUp() override {
        // The base must run before the skip below: TearDown runs even for a skipped test and
        // restores PATH and TMPDIR from what the base saved.
        BackendTest::SetUp();
        if (!fx::has_tool("dpkg-deb") || !fx::has_tool("ar")) GTEST_SKIP() << "dpkg-deb or ar is not installed";
        work.write("pkg/DEBIAN/control",
                   "Package: qa-libm\nVersion: 1.0\nArchitecture: all\nMaintainer: QA <qa@example.com>\n"
                   "Description: test package\n");
        work.write("pkg/usr/lib/x86_64-linux-gnu/libm.a", kLinkerScript);
        work.write("pkg/usr/share/doc/qa/readme.txt", kReadme);
        // -Zxz pins the compression, since the tests rely on the member name data.tar.xz; ar then
        // puts that tarball beside the package, so both are tried as inputs.
        ASSERT_EQ(fx::shell("dpkg-deb --root-owner-group -Zxz --build pkg x.deb && ar x x.deb data.tar.xz", work.path()).code, 0);
        deb = work / "x.deb";
        data = work / "data.tar.xz";
    }
    fx::RunResult run(const std::vector<std::string> &args) {
        fx::RunOptions opts;
        opts.cwd = work.path();
        opts.env["TMPDIR"] = tmp.path();
        return fx::run_quillarch(args, opts);
    }
};

TEST_F(DebPackage, ListShowsNestedTarballsAndTheScript) {
    struct Case {
        std::string file, script_line, readme_line;
    };
    // The size is right-aligned in 12 columns, and a member reached through the package carries
    // its tarball's name and "!" in front, which a direct walk of data.tar.xz lacks.
    const Case cases[] = {
        {"x.deb", "         140  data.tar.xz!./usr/lib/x86_64-linux-gnu/libm.a\n",
         "          23  data.tar.xz!./usr/share/doc/qa/readme.txt\n"},
        {"data.tar.xz", "         140  ./usr/lib/x86_64-linux-gnu/libm.a\n", "          23  ./usr/share/doc/qa/readme.txt\n"},
    };
    ASSERT_EQ(kLinkerScript.size(), 140u);
    for (const auto &c : cases) {
        fx::RunResult r = run({"list", "-q", c.file});
        EXPECT_EQ(r.code, 0) << c.file << ": " << r.err;
        // Searched for rather than compared whole, because the listing also holds directories and,
        // for x.deb, the control members.
        EXPECT_NE(r.out.find(c.script_line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.readme_line), std::string::npos) << r.out;
    }
    EXPECT_NE(run({"list", "-q", "x.deb"}).out.find("  control.tar.xz!./control\n"), std::string::npos);
}

TEST_F(DebPackage, TestSearchAndExtractGoThrough) {
    for (const std::string file : {"x.deb", "data.tar.xz"}) {
        fx::RunResult t = run({"test", "-q", file});
        EXPECT_EQ(t.code, 0) << file << ": " << t.err;

        fx::RunResult s = run({"search", "-q", "GNU ld script", file});
        EXPECT_EQ(s.code, 0) << file << ": " << s.err;
        const std::string prefix = file == "x.deb" ? "data.tar.xz!" : "";
        // Whole-output equality also proves that no other member matches; the 1 is the line number
        // of the match.
        EXPECT_EQ(s.out, prefix + "./usr/lib/x86_64-linux-gnu/libm.a:1:/* GNU ld script\n");

        const std::string out = work / ("out-" + file);
        fx::RunResult x = run({"extract", "-q", file, out});
        EXPECT_EQ(x.code, 0) << file << ": " << x.err;
        // On extraction the nested tarball becomes a directory of the same name, without the "!".
        const std::string root = file == "x.deb" ? out + "/data.tar.xz" : out;
        EXPECT_EQ(fx::read_file(root + "/usr/lib/x86_64-linux-gnu/libm.a"), kLinkerScript);
        EXPECT_EQ(fx::read_file(root + "/usr/share/doc/qa/readme.txt"), kReadme);
    }
}

}  // namespace
