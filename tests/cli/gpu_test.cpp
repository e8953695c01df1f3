// Hand-off to the GPU helper: the vectors it receives, the path rule, and
// the refusals, with an argument-recording stand-in for quillarch-gpu.
#include "cli_support.h"
#include "support/argv_recorder.h"
#include "usage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using cli_test::joined;
using Args = std::vector<std::string>;

class CliGpu : public cli_test::CliRun {
protected:
    std::string record = work / "argv.txt";   // where the stand-in writes
    std::string standin = work / "bin/gpu-standin";
    fx::TempDir empty_path;  // a PATH with no helper on it

    void SetUp() override { fx::write_argv_recorder(standin); }
    fx::RunOptions with_helper(const std::string &helper) {
        fx::RunOptions o;
        o.env["QA_ARGV_FILE"] = record;
        o.env["QUILLARCH_GPU_BIN"] = helper;
        return o;
    }
    // A copy of the built binary in its own directory (/proc/self/exe
    // resolves symbolic links, so a link would not do).
    std::string copy_binary(const std::string &dir) {
        std::filesystem::create_directories(dir);
        const std::string to = dir + "/quillarch";
        std::filesystem::copy_file(fx::quillarch_bin(), to);
        chmod(to.c_str(), 0755);
        return to;
    }
};

TEST_F(CliGpu, DeviceSearchVectors) {
    struct Case {
        Args args, handed;
    } cases[] = {
        {{"search", "--gpu", "-i", "foo", "a.zip"}, {"--mode", "gpu", "-i", "--search", "foo", "a.zip"}},
        {{"search", "foo", "--gpu", "a.zip", "--max-matches", "5", "--binary"},
         {"--mode", "gpu", "--max-matches", "5", "--binary", "--search", "foo", "a.zip"}},
        {{"search", "--gpu", "foo", "a.zip", "extra"}, {"--mode", "gpu", "--search", "foo", "a.zip"}},
        {{"search", "--gpu", "-", "--gpu", "a.gz"}, {"--mode", "gpu", "--search", "-", "a.gz"}},
        // The value is passed on untested and never read as an option.
        {{"search", "--max-matches", "-x", "--gpu", "foo", "a.zip"},
         {"--mode", "gpu", "--max-matches", "-x", "--search", "foo", "a.zip"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::filesystem::remove(record);
        fx::RunResult r = run(c.args, with_helper(standin));
        EXPECT_EQ(r.code, fx::kArgvRecorderExit);  // the helper's status is the command's
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        Args want = {standin};
        want.insert(want.end(), c.handed.begin(), c.handed.end());
        EXPECT_EQ(fx::recorded_argv(record), want);
    }
}

TEST_F(CliGpu, ControlVectorsPassEveryArgumentUnchanged) {
    for (const Args &args : {Args{"daemon"}, Args{"daemon-status", "--verbose"},
                             Args{"daemon-stop", "-q", "--gpu", "x y", "-"}}) {
        SCOPED_TRACE(joined(args));
        std::filesystem::remove(record);
        fx::RunResult r = run(args, with_helper(standin));
        EXPECT_EQ(r.code, fx::kArgvRecorderExit);
        EXPECT_EQ(r.err, "");
        Args want = {standin};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(fx::recorded_argv(record), want);
    }
}

TEST_F(CliGpu, RefusedDeviceSearches) {
    const std::string usage = usage_text();
    struct Case {
        Args args;
        std::string err;
    } cases[] = {
        {{"search", "--gpu", "foo"}, usage},
        {{"search", "--gpu"}, usage},
        {{"search", "--gpu", "-j", "4", "foo", "a.zip"}, "quillarch: option -j not supported with --gpu\n"},
        {{"search", "--gpu", "foo", "a.zip", "--max-matches"},
         "quillarch: option --max-matches not supported with --gpu\n"},
        {{"search", "--gpu", "--regex", "foo", "a.zip"}, "quillarch: --regex is CPU-only (drop --gpu)\n"},
        // The first offending argument decides.
        {{"search", "--gpu", "-q", "--regex", "foo", "a.zip"}, "quillarch: option -q not supported with --gpu\n"},
        {{"search", "--regex", "--gpu", "--json", "foo", "a.zip"}, "quillarch: --regex is CPU-only (drop --gpu)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        fx::RunResult r = run(c.args, with_helper(standin));
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fx::exists(record)) << "the helper was started";
    }
}

TEST_F(CliGpu, FormsThatAreNotHandedOver) {
    // An option before "daemon", or the alias grep: ordinary command lines.
    fx::RunResult r = run({"-q", "daemon", "x"}, with_helper(standin));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "unknown command daemon\n" + usage_text());
    r = run({"grep", "--gpu", "foo", "a.zip"}, with_helper(standin));
    EXPECT_EQ(r.code, 1);  // pattern "--gpu" searched in the missing archive foo
    EXPECT_EQ(r.err.rfind("quillarch: ", 0), 0u) << r.err;
    r = run({"list", "--gpu"}, with_helper(standin));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quillarch: stat --gpu: No such file or directory\n");
    EXPECT_FALSE(fx::exists(record)) << "the helper was started";
}

TEST_F(CliGpu, HelperThatCannotBeStartedExitsThree) {
    const std::string missing = work / "no/such/helper";
    fx::RunResult r = run({"daemon", "--x"}, with_helper(missing));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillarch: cannot exec " + missing +
                         " (GPU helper not installed; set QUILLARCH_GPU_BIN)\n");
    r = run({"search", "--gpu", "foo", "a.zip"}, with_helper(missing));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "quillarch: cannot exec " + missing + " (GPU helper not installed)\n");
}

TEST_F(CliGpu, HelperPathRule) {
    // A command name in QUILLARCH_GPU_BIN is looked up on the search path.
    const std::string path_dir = work / "path";
    fx::write_argv_recorder(path_dir + "/my-gpu");
    fx::RunOptions o = with_helper("my-gpu");
    o.env["PATH"] = path_dir;
    fx::RunResult r = run({"daemon"}, o);
    EXPECT_EQ(r.code, fx::kArgvRecorderExit);
    EXPECT_EQ(fx::recorded_argv(record), (Args{path_dir + "/my-gpu", "daemon"}));

    // Unset or empty: quillarch-gpu next to the running program, full path.
    const std::string bin = copy_binary(work / "inst");
    fx::write_argv_recorder(work / "inst/quillarch-gpu");
    for (bool empty_var : {false, true}) {
        SCOPED_TRACE(empty_var ? "QUILLARCH_GPU_BIN empty" : "QUILLARCH_GPU_BIN unset");
        std::filesystem::remove(record);
        fx::RunOptions n;
        n.bin = bin;
        n.env["QA_ARGV_FILE"] = record;
        n.env["PATH"] = path_dir;
        if (empty_var)
            n.env["QUILLARCH_GPU_BIN"] = "";
        else
            n.unset_env.push_back("QUILLARCH_GPU_BIN");
        r = run({"search", "x", "--gpu", "a.zip"}, n);
        EXPECT_EQ(r.code, fx::kArgvRecorderExit);
        EXPECT_EQ(fx::recorded_argv(record),
                  (Args{work / "inst/quillarch-gpu", "--mode", "gpu", "--search", "x", "a.zip"}));
    }

    // No executable neighbour: the bare name on the search path.
    const std::string bin2 = copy_binary(work / "inst2");
    fx::write_argv_recorder(work / "inst2/quillarch-gpu", false);
    fx::write_argv_recorder(path_dir + "/quillarch-gpu");
    fx::RunOptions b;
    b.bin = bin2;
    b.env["QA_ARGV_FILE"] = record;
    b.env["PATH"] = path_dir;
    b.unset_env.push_back("QUILLARCH_GPU_BIN");
    std::filesystem::remove(record);
    r = run({"daemon-stop"}, b);
    EXPECT_EQ(r.code, fx::kArgvRecorderExit);
    EXPECT_EQ(fx::recorded_argv(record), (Args{path_dir + "/quillarch-gpu", "daemon-stop"}));

    // ... and when the search path has none either, exit 3 naming the bare name.
    b.env["PATH"] = empty_path.path();
    std::filesystem::remove(record);
    r = run({"daemon-stop"}, b);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "quillarch: cannot exec quillarch-gpu (GPU helper not installed; set QUILLARCH_GPU_BIN)\n");
    EXPECT_FALSE(fx::exists(record));
}

}  // namespace
