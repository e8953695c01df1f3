// `cmake --install` into a temporary prefix puts every file in place, the
// shared engine has its soname and exports only quillarch_*, the example
// program builds as C with nothing but pkg-config and runs, and uninstall
// takes the files away again.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Installs the build into a temporary prefix and then uses that prefix the way an outside program
// would. Each step is a shell command run through fx::run_quillarch with /bin/sh as the program,
// and its exit code and output are checked. The order matters: the install fills the prefix, the
// symbol, pkg-config, compile and run steps read from it, and the uninstall at the end empties it
// again.
fx::RunResult sh(const std::string &script, const std::map<std::string, std::string> &env = {}) {
    fx::RunOptions o;
    o.bin = "/bin/sh";
    o.env = env;
    return fx::run_quillarch({"-c", script}, o);
}

// Single quotes stop the shell from splitting or expanding a path. The word must not hold a single
// quote itself, as that would end the quoting.
std::string q(const std::string &word) { return "'" + word + "'"; }

// A missing path gives false, like a path that is not a directory. stat follows links, so a link
// to a directory counts as one.
bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Install, PrefixHoldsEverythingAndTheExampleBuildsAgainstIt) {
    fx::TempDir tmp;
    const std::string prefix = tmp / "prefix";
    const std::string build = QUILLARCH_BINARY_DIR;
    const std::string src = QUILLARCH_SOURCE_DIR;

    const fx::RunResult inst = sh("cmake --install " + q(build) + " --prefix " + q(prefix));
    // Every later step reads from the prefix, so a failed install ends the test here.
    ASSERT_EQ(inst.code, 0) << inst.out << inst.err;

    for (const char *rel : {"bin/quillarch", "lib/libquillarch.a", "lib/libquillarch.so",
                            "lib/libquillarch.so.0", "include/quillarch.h", "lib/pkgconfig/quillarch.pc",
                            "share/man/man1/quillarch.1", "share/bash-completion/completions/quillarch"})
        EXPECT_TRUE(fx::exists(prefix + "/" + rel)) << rel;

    const fx::RunResult soname = sh("readelf -d " + q(prefix + "/lib/libquillarch.so"));
    EXPECT_NE(soname.out.find("Library soname: [libquillarch.so.0]"), std::string::npos) << soname.out;

    // Only the C interface is visible from the shared library.
    const fx::RunResult syms = sh("nm -D --defined-only " + q(prefix + "/lib/libquillarch.so"));
    ASSERT_EQ(syms.code, 0) << syms.err;
    std::istringstream lines(syms.out);
    int exported = 0;
    // nm prints address, type and name for each defined symbol, so three reads consume one line.
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    for (std::string addr, type, name; lines >> addr >> type >> name; ++exported)
        EXPECT_EQ(name.rfind("quillarch_", 0), 0u) << name;
    // Without a lower bound, empty nm output would pass, since the loop above would have checked
    // no name.
    EXPECT_GE(exported, 15);

    const std::map<std::string, std::string> pc = {{"PKG_CONFIG_PATH", prefix + "/lib/pkgconfig"}};
    const fx::RunResult flags = sh("pkg-config --cflags --libs quillarch", pc);
    ASSERT_EQ(flags.code, 0) << flags.err;
    EXPECT_EQ(flags.out, "-I" + prefix + "/include -L" + prefix + "/lib -lquillarch \n");

    // The example, compiled as C with warnings as errors.
    const std::string exe = tmp / "list_entries";
    // -x c makes the compiler treat the source as C, and -x none goes back to choosing by file
    // suffix for what pkg-config adds after it.
    const fx::RunResult cc =
        sh(std::string(QUILLARCH_C_COMPILER) + " -std=c11 -Wall -Wextra -Werror " + QUILLARCH_EXAMPLE_CFLAGS +
               " -x c " + q(src + "/examples/list_entries.c") + " -x none $(pkg-config --cflags --libs quillarch) -o " +
               q(exe),
           pc);
    ASSERT_EQ(cc.code, 0) << cc.out << cc.err;

    // The sizes expected below are the content lengths: "top\n" is 4 bytes and "alpha\n" is 6. The
    // inner tar is printed through its member, with "!" between the archive name and the member
    // name.
    const fx::Bytes inner_tar = fx::tar({{"inner/a.txt", "alpha\n"}});
    const std::string archive =
        tmp.write("pack.tar.gz", fx::gzip(fx::tar({{"top.txt", "top\n"}, {"inner.tar", inner_tar}})));
    const fx::RunResult ran =
        sh(q(exe) + " " + q(archive), {{"LD_LIBRARY_PATH", prefix + "/lib"}});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "top.txt\t4\ninner.tar!inner/a.txt\t6\n3 entries, 1 nested archives, " +
                           std::to_string(fx::read_file(archive).size()) + " bytes in\n");
    // It runs on the installed library, not on one from the build tree.
    const fx::RunResult ldd = sh("ldd " + q(exe), {{"LD_LIBRARY_PATH", prefix + "/lib"}});
    EXPECT_NE(ldd.out.find(prefix + "/lib/libquillarch.so.0"), std::string::npos) << ldd.out;

    // Linked statically, with what `pkg-config --static` adds, it needs no
    // libquillarch.so at all.
    const std::string static_exe = tmp / "list_entries_static";
    // The static library is named by its path, so sed takes -lquillarch out of the list and leaves
    // the libraries it depends on.
    const fx::RunResult cc_static =
        sh(std::string(QUILLARCH_C_COMPILER) + " -std=c11 " + QUILLARCH_EXAMPLE_CFLAGS + " -x c " +
               q(src + "/examples/list_entries.c") + " -x none $(pkg-config --cflags quillarch) " +
               q(prefix + "/lib/libquillarch.a") +
               " $(pkg-config --static --libs-only-l quillarch | sed 's/-lquillarch //') -o " + q(static_exe),
           pc);
    ASSERT_EQ(cc_static.code, 0) << cc_static.out << cc_static.err;
    // No LD_LIBRARY_PATH is passed this time, unlike in the run of the shared build, and the
    // output must still be the same.
    const fx::RunResult ran_static = sh(q(static_exe) + " " + q(archive));
    EXPECT_EQ(ran_static.code, 0) << ran_static.err;
    EXPECT_EQ(ran_static.out, ran.out);

    const fx::RunResult version = sh(q(prefix + "/bin/quillarch") + " --version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("quillarch ", 0), 0u) << version.out;

    // Uninstall leaves directories only.
    const fx::RunResult un = sh("cmake -DMANIFEST=" + q(build + "/install_manifest.txt") + " -P " +
                                q(src + "/cmake/uninstall.cmake"));
    ASSERT_EQ(un.code, 0) << un.out << un.err;
    for (const std::string &left : fx::list_tree(prefix))
        EXPECT_TRUE(is_dir(prefix + "/" + left)) << left << " left after uninstall";
}

}  // namespace
