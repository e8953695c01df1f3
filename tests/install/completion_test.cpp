// The bash completion script loads in a plain bash and completes command
// words, options, and file names where the archive goes.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the completion function in a real bash and compares what it leaves in COMPREPLY with fixed
// expectations. The helper sources the script, fills COMP_WORDS and COMP_CWORD by hand as bash
// does at a Tab, calls _quillarch and reads the replies back from standard output. The first test
// feeds it a table of typed words in a small prepared directory; the second asks bash which
// function is registered for the command.
const std::string kScript = std::string(QUILLARCH_SOURCE_DIR) + "/completion/quillarch.bash";

// What the completion offers for the words typed so far (the last is the one
// being completed), sorted.
std::vector<std::string> offered(const std::vector<std::string> &words, const std::string &cwd) {
    fx::RunOptions o;
    o.bin = "/bin/bash";
    o.cwd = cwd;
    // With -c, bash takes the first argument after the script text as $0, so the script is sourced
    // through $0 and $@ holds just the typed words. COMP_CWORD is the index of the last word: for
    // quillarch, list, --ve it is 3 - 1 = 2. Exit code 9 marks a script that did not load.
    std::vector<std::string> args = {
        "-c",
        "source \"$0\" || exit 9; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _quillarch; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        kScript};
    args.insert(args.end(), words.begin(), words.end());
    const fx::RunResult r = fx::run_quillarch(args, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    // With an empty COMPREPLY, printf still writes one bare newline, so blank lines are dropped
    // and "nothing offered" becomes an empty vector.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Completion, CommandsOptionsAndArchiveNames) {
    fx::TempDir dir;
    dir.write("archive.zip", "");
    dir.write("archive.tgz", "");
    dir.write("arrow.txt", "");
    dir.write("artwork/keep", "");
    using V = std::vector<std::string>;
    struct Case {
        V words;
        V want;
    } cases[] = {
        {{"quillarch", "li"}, {"list"}},
        {{"quillarch", "-q", "se"}, {"search"}},
        {{"quillarch", "d"}, {"daemon", "daemon-status", "daemon-stop"}},
        {{"quillarch", "--max-e"}, {"--max-entries", "--max-entry"}},
        {{"quillarch", "list", "--ve"}, {"--version"}},
        {{"quillarch", "list", "archive."}, {"archive.tgz", "archive.zip"}},
        {{"quillarch", "-j", "4", "test", "arc"}, {"archive.tgz", "archive.zip"}},
        {{"quillarch", "extract", "archive.zip", "ar"}, {"artwork"}},       // destination: directories
        {{"quillarch", "-d", "archive.zip", "ar"}, {"artwork"}},
        {{"quillarch", "search", "ar"}, {}},                                // the pattern
        {{"quillarch", "search", "needle", "archive.t"}, {"archive.tgz"}},  // then the archive
        {{"quillarch", "--max-depth", ""}, {}},                             // an option's value
        {{"quillarch", "formats", ""}, {}},
    };
    for (const Case &c : cases) {
        std::string typed;
        for (const auto &w : c.words) typed += w + " ";
        EXPECT_EQ(offered(c.words, dir.path()), c.want) << typed;
    }
}

TEST(Completion, RegistersForTheCommand) {
    fx::RunOptions o;
    o.bin = "/bin/bash";
    const fx::RunResult r = fx::run_quillarch({"-c", "source \"$0\" && complete -p quillarch", kScript}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "complete -F _quillarch quillarch\n");
}

}  // namespace
