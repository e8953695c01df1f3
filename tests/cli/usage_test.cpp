// The usage text held verbatim, so that neither its fixed lines nor the
// option lines generated from the option table can drift, and the table's
// options as the parser takes them.
#include "args.h"
#include "cli_support.h"
#include "options.h"
#include "usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The raw string starts right after its opening parenthesis and closes on a line of its own, so
// the text has no leading newline and ends with one. Spaces count in the comparison: a change to
// an option's name, value name or description has to be made here as well.
const char kExpectedUsage[] = R"(quillarch - universal uncompress (zip tar gz bz2 xz zstd lz4 7z rar arj brenz torgpu-family + libarchive)
usage:
  quillarch list    [opts] <archive>
  quillarch extract [opts] <archive> [destdir]     (default destdir .; -d alias)
  quillarch test    [opts] <archive>
  quillarch cat     [opts] <archive> [glob]
  quillarch search  [opts] <pattern> <archive>     (streaming grep inside, nested too)
  quillarch search --gpu <pattern> <archive>       device search via quillarch-gpu (zip/gz)
  quillarch info    <archive>                      (detected format + backend)
  quillarch formats                                (format/backend matrix)
  quillarch daemon|daemon-status|daemon-stop       resident GPU helper (quillarch-gpu)
options:
  -j N            threads (default: online CPUs; zip entries in parallel)
  --no-nested     do not descend into nested archives
  --max-depth N   nested depth limit (default 8)
  --max-total N   max total uncompressed bytes (suffix K/M/G; bomb guard)
  --max-entry N   max single-entry bytes
  --max-ratio N   max expansion ratio (default 1000, 10MiB grace)
  --max-entries N max entry count
  -i              search: ignore case
  --regex         search: POSIX extended regex
  --binary        search: also search binary entries
  --max-matches N search: stop after N matches
  --json          list: JSON lines
  -q              quiet (no stats line)
env: QUILLARCH_TORGPU=/path/to/torgpu, QUILLARCH_TORGPU_MODE=auto|cpu|gpu
     (torgpu family .torgpu/.welgpu/.<algo>gpu: native parallel slice decode
      for store/deflate/zstd/lz4/snappy/xz/gzip/bzip2/brotli, torgpu tool
      --gpu/--cpu for GPU-only + adapter codecs; backend= in stats is honest)
exit: 0 ok, 1 error, 2 usage. search exit 0 even with 0 matches (count on stderr).
)";

class CliUsage : public cli_test::CliRun {};

// Checks the text twice, from the function and from the command, so a difference introduced while
// printing is caught too. Asking for help is a success, with exit code 0 and the text on standard
// output.
TEST_F(CliUsage, TextIsHeldVerbatim) {
    EXPECT_EQ(usage_text(), kExpectedUsage);
    fx::RunResult r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kExpectedUsage);
}

TEST_F(CliUsage, ThirtyLinesEachEndingInANewline) {
    const std::string &usage = usage_text();
    size_t lines = 0;
    // Each comparison adds 0 or 1, so this counts newlines; a last line without one would be
    // missed, which the check of back() rules out.
    for (char c : usage) lines += c == '\n';
    EXPECT_EQ(lines, 30u);
    EXPECT_EQ(usage.back(), '\n');
}

TEST(CliOptions, EveryTableOptionIsTakenWithItsValue) {
    for (const OptionSpec &o : option_table()) {
        SCOPED_TRACE(o.name);
        std::vector<std::string> args = {"quillarch", "list", o.name};
        // One value has to suit every option that takes one, so a new option that refuses 7 would
        // need its own value here.
        if (o.value_name) args.push_back("7");
        args.push_back("a.zip");
        std::vector<char *> argv;
        // Takes pointers into the strings of args, so args must be complete by now and outlive p;
        // a later push_back could move the strings and leave the pointers dangling.
        for (auto &a : args) argv.push_back(a.data());
        // Ends the array with a null pointer as main's argv does; the count passed below leaves it
        // out.
        argv.push_back(nullptr);
        const ParsedArgs p = parse_args(static_cast<int>(args.size()), argv.data());
        if (o.help) {
            EXPECT_EQ(p.outcome, ParseOutcome::help);
            EXPECT_EQ(usage_text().find(std::string(" ") + o.name + " "), std::string::npos)
                << "the help words have no usage line";
            // A help option ends with its own outcome, so the word and usage line checks below do
            // not apply to it.
            continue;
        }
        ASSERT_EQ(p.outcome, ParseOutcome::ok);
        // The two words are "list" and "a.zip". A value left unconsumed would make three, with "7"
        // in place of the archive.
        ASSERT_EQ(p.word_count, 2u) << "the option or its value was taken as a word";
        EXPECT_STREQ(p.words[1], "a.zip");
        ASSERT_NE(o.usage, nullptr);
        // Builds the form shown in the usage text, such as "--max-depth N" or plain "-q". The
        // spaces put around it in the search keep a name from matching inside a longer one.
        const std::string word = std::string(o.name) + (o.value_name ? std::string(" ") + o.value_name : "");
        EXPECT_NE(usage_text().find("  " + word + " "), std::string::npos) << "no usage line";
    }
}

}  // namespace
