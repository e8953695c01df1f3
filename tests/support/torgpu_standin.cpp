// The torgpu stand-in script and the reader of its argument log.
#include "support/torgpu_standin.h"

#include "support/fixtures.h"
#include "support/tool_run.h"

#include <sys/stat.h>

#include <sstream>

namespace standin {

namespace {
std::string q(const std::string &w) { return fx::sh_quote(w); }
}  // namespace

// Builds the script line by line; the order of the steps decides what a failing run logs, prints
// and writes. An existing args.log is not cleared, so runs add up across tools written to the same
// dir.
std::string write_tool(const std::string &dir, const Behaviour &b, const std::string &name) {
    std::string s = "#!/bin/sh\nlog=" + q(dir + "/args.log") + "\n";
    // Arguments are logged before they are checked, so a refused call is recorded too.
    s += "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\necho -- >> \"$log\"\n";
    s += "[ \"$1\" = extract ] && [ \"$3\" = -o ] || exit 64\n";
    s += "in=$2; out=$4; mode=$5\n";
    // This note follows the closing "--" of its run, so the reader has to add it to the run just
    // finished.
    s += "[ -e \"$out\" ] && echo out-existed >> \"$log\"\n";
    s += "case \"$mode\" in --auto|--cpu|--gpu) ;; *) exit 64 ;; esac\n";
    s += "[ \"$6\" = --threads ] && [ -n \"$7\" ] || exit 64\n";
    s += "[ -r \"$in\" ] || { echo \"cannot read $in\" >&2; exit 66; }\n";
    // Comes before the configured messages and exit code, so a --gpu run prints only this line and
    // exits with 2; the other modes carry on.
    if (b.no_gpu_decoder)
        s += "if [ \"$mode\" = --gpu ]; then echo 'torgpu: no nvCOMP GPU decoder for this codec' >&2; exit 2; fi\n";
    for (const auto &l : b.stderr_lines) s += "printf '%s\\n' " + q(l) + " >&2\n";
    if (b.exit_code) s += "exit " + std::to_string(b.exit_code) + "\n";
    // The size is read when the script runs: for a 100-byte file and short_by 3, head copies 97
    // bytes.
    if (b.short_by)
        s += "size=$(wc -c < " + q(b.output_from) + ")\nhead -c $((size - " + std::to_string(b.short_by) + ")) " +
             q(b.output_from) + " > \"$out\"\n";
    else
        s += "cat " + q(b.output_from) + " > \"$out\"\n";
    s += "exit 0\n";
    const std::string path = dir + "/" + name;
    fx::write_file(path, s);
    chmod(path.c_str(), 0755);
    return path;
}

std::vector<std::vector<std::string>> recorded_runs(const std::string &dir) {
    std::vector<std::vector<std::string>> runs;
    if (!fx::exists(dir + "/args.log")) return runs;
    std::istringstream in(fx::read_file(dir + "/args.log"));
    std::vector<std::string> cur;
    // Arguments gather in cur until "--" closes the run; lines after the last "--" are dropped as
    // unfinished.
    for (std::string line; std::getline(in, line);) {
        if (line == "--") {
            runs.push_back(cur);
            cur.clear();
        } else if (line == "out-existed") {
            // Seven arguments, "--" and "out-existed" become one run of eight entries.
            if (!runs.empty()) runs.back().push_back(line);
        } else {
            cur.push_back(line);
        }
    }
    return runs;
}

}  // namespace standin
