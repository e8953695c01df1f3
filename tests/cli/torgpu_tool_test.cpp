// The torgpu route from the command line, with a stand-in tool: the exact
// argument lists (a path holding single quotes arrives intact), the modes and
// their backend labels, the gpu retry, the output-size check, a failing tool,
// no tool, an oversized command line, and the describe line of `info`.
#include "cli/cli_support.h"
#include "support/tor_writer.h"
#include "support/torgpu_standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

namespace {

using fx::Bytes;

class TorgpuTool : public cli_test::CliRun {
protected:
    fx::TempDir tools;  // the stand-in and its argument log

    // A container only the tool can decode (a gdeflate slice).
    tw::Container tool_only() {
        tw::Container c;
        c.name = "decoded.bin";
        c.default_codec = tw::kGdeflate;
        // The zstd slice has a native decoder and the gdeflate slice has none; that one slice is
        // enough to send the whole container to the tool.
        c.slices = {tw::slice(tw::kZstd, fx::text_lines(300, "a")), tw::slice(tw::kGdeflate, fx::text_lines(200, "b"))};
        return c;
    }
    tw::Container native() {
        tw::Container c = tool_only();
        // Only the slice's codec changes; default_codec stays kGdeflate. The native labels
        // expected for this container therefore also show that the route follows the codecs of the
        // slices and not the default codec in the header.
        c.slices[1].codec = tw::kLz4;
        return c;
    }
    // The stand-in, writing the container's decoded bytes (less short_by).
    std::string tool(const tw::Container &c, standin::Behaviour b = {}) {
        // Overwrites any output_from the caller put in b, and a second call in the same test
        // replaces expected.out, so a tool written earlier in tools then has the newer container's
        // bytes as its source.
        b.output_from = tools.write("expected.out", tw::decoded(c));
        return standin::write_tool(tools.path(), b);
    }
    // Runs the command with a controlled environment. emplace adds the plain PATH only when the
    // test gave none, so a test can put tools on the search path itself. The two QUILLARCH_
    // variables are listed for unsetting to keep the developer's own settings out; tests that pass
    // one of them in env count on that value still reaching the command.
    fx::RunResult run_env(const std::vector<std::string> &args, std::map<std::string, std::string> env) {
        fx::RunOptions o;
        env.emplace("PATH", "/usr/bin:/bin");
        o.env = env;
        o.unset_env = {"QUILLARCH_TORGPU", "QUILLARCH_TORGPU_MODE"};
        return run(args, o);
    }
    // The pattern wants the newline straight after the label, so backend= has to be the last field
    // of its line. Without a match the returned text equals no real label, and the failing
    // comparison prints it.
    std::string backend_of(const std::string &err) {
        std::smatch m;
        return std::regex_search(err, m, std::regex("backend=(\\S+)\n")) ? m[1].str() : "<no stats line>";
    }
};

TEST_F(TorgpuTool, ToolDecodesWhatHasNoNativeDecoder) {
    const tw::Container c = tool_only();
    // The directory has a quote and spaces, and the file name below has another quote, so a path
    // pasted unquoted into a shell command would be split or leave a quote open.
    const std::string dir = work / "o'brien's dir";
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/it's.welgpu";
    fx::write_file(path, tw::welgpu(c));
    const std::string t = tool(c);

    fx::RunResult r = run_env({"cat", path}, {{"QUILLARCH_TORGPU", t}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == tw::decoded(c));
    auto runs = standin::recorded_runs(tools.path());
    ASSERT_EQ(runs.size(), 1u);
    const auto &a = runs[0];
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0], "extract");
    EXPECT_EQ(a[1], path);  // quotes and spaces intact
    EXPECT_EQ(a[2], "-o");
    EXPECT_TRUE(std::regex_match(a[3], std::regex(tmp.path() + "/quillarch-torgpu-[A-Za-z0-9]{6}\\.out"))) << a[3];
    EXPECT_EQ(a[4], "--auto");
    EXPECT_EQ(a[5], "--threads");
    EXPECT_EQ(a[6], "1");  // cat walks serially
    EXPECT_EQ(a[7], "out-existed");  // created by quillarch before the tool ran, so nothing else could stand there

    // test with -j 5 passes the thread count; the label is the mode's.
    r = run_env({"test", "-j", "5", path}, {{"QUILLARCH_TORGPU", t}});
    ASSERT_EQ(r.code, 0) << r.err;
    runs = standin::recorded_runs(tools.path());
    // The log still holds the run made by cat, so the run made by test is the second entry.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1][6], "5");
    EXPECT_EQ(backend_of(r.err), "torgpu-auto");

    // A tool whose own path holds a quote, a space and a shell character.
    const std::string odd_dir = tools / "the tool's $HOME";
    mkdir(odd_dir.c_str(), 0755);
    standin::Behaviour b;
    // The output source stays in tools while the tool itself is written to odd_dir. The log goes
    // with the tool's directory, which is why exactly one run is expected there despite the two
    // earlier runs. An unescaped $HOME in that path would be expanded by a shell, and the tool
    // would not be found.
    b.output_from = tools.write("expected.out", tw::decoded(c));
    const std::string odd = standin::write_tool(odd_dir, b);
    r = run_env({"cat", path}, {{"QUILLARCH_TORGPU", odd}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == tw::decoded(c));
    EXPECT_EQ(standin::recorded_runs(odd_dir).size(), 1u);
}

TEST_F(TorgpuTool, ModesChooseTheRouteAndTheLabel) {
    // Every slice can be decoded natively, so a tool run in this test comes from the mode alone
    // and not from need.
    const tw::Container n = native();
    const std::string path = work.write("n.welgpu", tw::welgpu(n));
    const std::string t = tool(n);
    struct Case {
        // Given through the environment even when empty, so the first case covers a variable that
        // is set to nothing, which acts like auto. The mixed-case entries show that letter case
        // does not matter.
        std::string mode;
        std::string label;
        std::string flag;  // empty: no tool run
    } cases[] = {
        {"", "native-torgpu-cpu", ""},    {"auto", "native-torgpu-cpu", ""}, {"cpu", "native-torgpu-cpu", ""},
        {"Cpu", "native-torgpu-cpu", ""}, {"gpu", "torgpu-gpu", "--gpu"},     {"GPU", "torgpu-gpu", "--gpu"},
    };
    size_t runs_before = 0;
    for (const Case &c : cases) {
        fx::RunResult r = run_env({"test", "-j", "2", path}, {{"QUILLARCH_TORGPU", t}, {"QUILLARCH_TORGPU_MODE", c.mode}});
        EXPECT_EQ(r.code, 0) << c.mode << ": " << r.err;
        EXPECT_EQ(backend_of(r.err), c.label) << c.mode;
        auto runs = standin::recorded_runs(tools.path());
        if (c.flag.empty()) {
            EXPECT_EQ(runs.size(), runs_before) << c.mode;
        } else {
            ASSERT_EQ(runs.size(), runs_before + 1) << c.mode;
            // Entry 4 follows "extract", the path, "-o" and the output name, so it is the mode
            // flag.
            EXPECT_EQ(runs.back().at(4), c.flag);
        }
        // Carries the total forward so that the next case is judged by its own difference: zero
        // more runs for a native case, one more for a gpu case.
        runs_before = runs.size();
    }
    // An unknown mode is refused even though this container needs no tool. The info command is
    // more lenient: DescribeLineForEachBackend expects a normal line for the same word.
    fx::RunResult r = run_env({"test", path}, {{"QUILLARCH_TORGPU", t}, {"QUILLARCH_TORGPU_MODE", "fast"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quillarch: QUILLARCH_TORGPU_MODE must be auto|cpu|gpu\n");
}

TEST_F(TorgpuTool, GpuWithoutDecoderRetriesOnTheCpu) {
    const tw::Container c = tool_only();
    const std::string path = work.write("g.welgpu", tw::welgpu(c));
    standin::Behaviour b;
    b.no_gpu_decoder = true;
    const std::string t = tool(c, b);
    fx::RunResult r = run_env({"test", "-j", "3", path}, {{"QUILLARCH_TORGPU", t}, {"QUILLARCH_TORGPU_MODE", "gpu"}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(backend_of(r.err), "torgpu-cpu-gpu-unavailable");
    auto runs = standin::recorded_runs(tools.path());
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].at(4), "--gpu");
    EXPECT_EQ(std::vector<std::string>(runs[1].begin(), runs[1].begin() + 7),
              (std::vector<std::string>{"extract", path, "-o", runs[0][3], "--cpu", "--threads", "3"}));
}

TEST_F(TorgpuTool, ToolFailuresAndTheOutputSizeCheck) {
    const tw::Container c = tool_only();
    const std::string path = work.write("f.welgpu", tw::welgpu(c));
    const uint64_t size = tw::decoded(c).size();

    standin::Behaviour short_one;
    // One byte too few with no failing exit code set: only the comparison with the header's size
    // can notice this.
    short_one.short_by = 1;
    fx::RunResult r = run_env({"test", path}, {{"QUILLARCH_TORGPU", tool(c, short_one)}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quillarch: torgpu tool output size " + std::to_string(size - 1) + " != header original_size " +
                         std::to_string(size) + "\n");

    standin::Behaviour fails;
    fails.stderr_lines = {"first problem", "second problem"};
    fails.exit_code = 3;
    r = run_env({"test", path}, {{"QUILLARCH_TORGPU", tool(c, fails)}});
    EXPECT_EQ(r.code, 1);
    // The tool's error lines are joined into one, each followed by a space, so the expected
    // message ends in a space before its newline.
    EXPECT_EQ(r.err, "quillarch: torgpu tool extract failed (--auto mode): first problem second problem \n");

    // In gpu mode without the marker there is no retry.
    r = run_env({"test", path}, {{"QUILLARCH_TORGPU", tool(c, fails)}, {"QUILLARCH_TORGPU_MODE", "gpu"}});
    EXPECT_EQ(r.err, "quillarch: torgpu tool extract failed (--gpu mode): first problem second problem \n");
    // One run each for the short output, the auto failure and the gpu failure. A retry after the
    // gpu failure would make it four.
    EXPECT_EQ(standin::recorded_runs(tools.path()).size(), 3u);
}

TEST_F(TorgpuTool, NoToolFound) {
    const tw::Container c = tool_only();
    const std::string path = work.write("t.welgpu", tw::welgpu(c));
    const std::string want =
        "quillarch: torgpu: codec gdeflate needs the torgpu tool, not found (install torgpu or set QUILLARCH_TORGPU)\n";
    // With no variables given, the search path is run_env's /usr/bin:/bin, so this test needs a
    // machine with no torgpu installed in either directory.
    fx::RunResult r = run_env({"test", path}, {});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, want);

    // A QUILLARCH_TORGPU that is not executable: not found, even with a
    // torgpu on the command search path.
    tool(c);  // a working torgpu in tools/, found when tools/ is on PATH
    const std::string plain = tools.write("not-executable", "#!/bin/sh\nexit 0\n");
    // The variable has the last word: when its file cannot be run, the lookup does not fall back
    // to the search path, although a working tool is there.
    r = run_env({"test", path}, {{"QUILLARCH_TORGPU", plain}, {"PATH", tools.path() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.err, want);
    // The same search path without the variable finds it.
    r = run_env({"test", "-q", path}, {{"PATH", tools.path() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(standin::recorded_runs(tools.path()).at(0).at(0), "extract");
}

TEST_F(TorgpuTool, CommandLineTooLongIsRefusedNotCut) {
    const tw::Container c = tool_only();
    // Directories of single quotes: each becomes four characters when quoted.
    std::string dir = work.path();
    // Sixteen levels of 200 quotes make 3200 quotes, or 12800 characters once quoted, which alone
    // is over the limit of 12543. The raw path stays near 3200 characters and each name at 200,
    // within Linux's usual limits of 4096 and 255, so the file itself can still be created.
    for (int i = 0; i < 16; ++i) {
        dir += "/" + std::string(200, '\'');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    const std::string path = dir + "/q.welgpu";
    fx::write_file(path, tw::welgpu(c));
    fx::RunResult r = run_env({"test", path}, {{"QUILLARCH_TORGPU", tool(c)}});
    EXPECT_EQ(r.code, 1);
    // The byte count is left open because it varies with the length of the temporary directories'
    // paths.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("quillarch: torgpu: tool command line too long \\([0-9]+ bytes, at most 12543\\)\n")))
        << r.err;
    EXPECT_TRUE(standin::recorded_runs(tools.path()).empty());
}

TEST_F(TorgpuTool, ZovuzoGoesToTheTool) {
    const Bytes decoded = fx::text_lines(100, "z");
    const std::string path = work.write("z.zovgpu", tw::zovuzo(R"({"orig_size":)" + std::to_string(decoded.size()) +
                                                                R"(,"format":"ans","slice_count":3})"));
    standin::Behaviour b;
    b.output_from = tools.write("expected.out", decoded);
    const std::string t = standin::write_tool(tools.path(), b);
    fx::RunResult r = run_env({"cat", path}, {{"QUILLARCH_TORGPU", t}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == decoded);
    r = run_env({"list", path}, {{"QUILLARCH_TORGPU", t}});
    EXPECT_NE(r.out.find("z"), std::string::npos);
}

TEST_F(TorgpuTool, DescribeLineForEachBackend) {
    tw::Container n = native();
    n.slices.push_back(tw::slice(tw::kSnappy, "more"));
    n.slices.push_back(tw::slice(tw::kStore, "end"));
    n.dict = "dictionary";
    // codec= shows this default and not the first slice's codec: tool_only also starts with a zstd
    // slice, yet its line says gdeflate.
    n.default_codec = tw::kZstd;
    const std::string npath = work.write("n.welgpu", tw::welgpu(n));
    const std::string tpath = work.write("t.welgpu", tw::welgpu(tool_only()));
    // Has no slice_count, which is shown as slices=0, and no stored name, so the name comes from
    // the file name without its extension. The codec comes from "format", hence lz4 despite the
    // .zstdgpu extension.
    const std::string zpath = work.write("z.zstdgpu", tw::zovuzo(R"({"orig_size": 77, "format": "lz4"})"));
    const std::string bad = work.write("bad.welgpu", "WELGPU01 but nothing more of a header");
    const std::string t = tool(n);
    const std::string none = "unavailable (torgpu tool not found)";
    const std::string nline = "container=WELGPU01 codec=zstd slices=4 original_size=" +
                              std::to_string(tw::decoded(n).size()) + " stored_name=decoded.bin dict=embedded backend=";
    const std::string tline = "container=WELGPU01 codec=gdeflate slices=2 original_size=" +
                              std::to_string(tw::decoded(tool_only()).size()) + " stored_name=decoded.bin dict=none backend=";
    const std::string zline = "container=ZOVUZO01 codec=lz4 slices=0 original_size=77 stored_name=z dict=none backend=";
    struct Case {
        // The same native container gives three answers: native-cpu by default, unavailable when
        // gpu is asked for without a tool, and torgpu-gpu when there is one.
        std::string path, mode;
        bool with_tool;
        std::string line;
    } cases[] = {
        {npath, "", false, nline + "native-cpu"},      {npath, "gpu", false, nline + none},
        {npath, "gpu", true, nline + "torgpu-gpu"},    {npath, "fast", false, nline + "native-cpu"},
        {tpath, "", false, tline + none},              {tpath, "cpu", true, tline + "torgpu-tool"},
        {zpath, "auto", true, zline + "torgpu-tool"},  {zpath, "", false, zline + none},
    };
    for (const Case &c : cases) {
        std::map<std::string, std::string> env{{"QUILLARCH_TORGPU_MODE", c.mode}};
        if (c.with_tool) env["QUILLARCH_TORGPU"] = t;
        fx::RunResult r = run_env({"info", c.path}, env);
        // Exit code 0 and backend_available=yes hold even for the cases whose own line says
        // unavailable; only that second line depends on the tool and the mode.
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.path + ": format=torgpu backend_available=yes\n" + c.path + ": " + c.line + "\n")
            << c.mode;
    }
    // A 600 MiB deflate slice (in a sparse file) goes to the tool when there
    // is one, and stays native when there is none.
    tw::Container large;
    large.name = "big";
    large.default_codec = tw::kDeflate;
    large.slices.push_back(tw::slice(tw::kDeflate, ""));
    const uint64_t big = 600ull << 20, data_start = 64 + 3 + 48;
    // The slice is made from empty data, so its place and sizes are set by hand: it starts at byte
    // 115 and claims 629145600 bytes.
    large.slices[0].offset = data_start;
    large.slices[0].comp_size = large.slices[0].uncomp_size = big;
    large.original_size = big;
    const std::string lpath = work.write("large.welgpu", tw::welgpu(large));
    // Extends the file to the end of the claimed slice without writing data, so the header's sizes
    // fit the file while hardly any disk space is used.
    ASSERT_EQ(truncate(lpath.c_str(), static_cast<off_t>(data_start + big)), 0);
    const std::string lline = lpath + ": container=WELGPU01 codec=deflate slices=1 original_size=" +
                              std::to_string(big) + " stored_name=big dict=none backend=";
    fx::RunResult r = run_env({"info", lpath}, {{"QUILLARCH_TORGPU", t}});
    EXPECT_NE(r.out.find(lline + "torgpu-tool\n"), std::string::npos) << r.out;
    r = run_env({"info", lpath}, {});
    EXPECT_NE(r.out.find(lline + "native-cpu\n"), std::string::npos) << r.out;

    r = run_env({"info", bad}, {});
    EXPECT_EQ(r.out, bad + ": format=torgpu backend_available=yes\n" + bad +
                         ": torgpu header error: torgpu: bad magic (not WELGPU01/ZOVUZO01) in bad.welgpu\n");
    EXPECT_TRUE(standin::recorded_runs(tools.path()).empty());  // describing runs nothing
}

}  // namespace
