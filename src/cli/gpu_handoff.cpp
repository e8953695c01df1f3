// GPU helper hand-off: path choice, the two argument vectors, execvp.
#include "gpu_handoff.h"

#include "options.h"
#include "usage.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Replaces the process with the GPU helper for the command lines that gpu_form recognises.
// gpu_handoff picks the helper path and builds a null-terminated vector, copying the arguments
// unchanged for the daemon words and letting gpu_search_argv translate them for a search. The
// vector holds borrowed pointers into argv and static storage, which stay valid up to the exec. A
// refused search exits 2 and a failed exec exits 3.
constexpr char kHelperName[] = "quillarch-gpu";
// Buffer for the path next to the running program; at most kLinkMax bytes
// come from the link so the helper's name always fits after the last "/".
constexpr size_t kPathSize = 4096;
constexpr size_t kLinkMax = 4064;
// sizeof counts the terminating null: 4064 + 14 = 4078 bytes, within the 4096 of the buffer.
static_assert(kLinkMax + sizeof kHelperName <= kPathSize);

bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// vec must already end in a null pointer. execvp returns only when it fails, so the lines after it
// are the error path.
[[noreturn]] void exec_or_exit(const char *helper, std::vector<const char *> &vec,
                               const char *why) {
    execvp(helper, const_cast<char *const *>(vec.data()));
    fprintf(stderr, "quillarch: cannot exec %s (%s)\n", helper, why);
    exit(3);
}

}  // namespace

GpuForm gpu_form(int argc, char *const *argv) {
    if (argc < 2) return GpuForm::none;
    const char *first = argv[1];
    if (is(first, "daemon") || is(first, "daemon-status") || is(first, "daemon-stop"))
        return GpuForm::control;
    if (argc >= 3 && is(first, "search"))
        for (int i = 2; i < argc; ++i)
            if (is(argv[i], "--gpu")) return GpuForm::search;
    return GpuForm::none;
}

const char *gpu_helper_path() {
    const char *env = getenv("QUILLARCH_GPU_BIN");
    if (env && *env) return env;  // used as given: execvp searches PATH when it has no "/"
    // Static because the returned pointer outlives the call.
    static char buf[kPathSize];
    const ssize_t n = readlink("/proc/self/exe", buf, kLinkMax);
    if (n > 0) {
        // readlink does not terminate what it writes; n is at most kLinkMax, so this index is
        // inside the buffer.
        buf[n] = '\0';
        if (char *slash = strrchr(buf, '/')) {
            // Overwrites the program's own name, null included: "/usr/bin/quillarch" becomes
            // "/usr/bin/quillarch-gpu".
            memcpy(slash + 1, kHelperName, sizeof kHelperName);
            if (access(buf, X_OK) == 0) return buf;
        }
    }
    return kHelperName;
}

// For example, "search -i foo a.zip --gpu" becomes helper, "--mode", "gpu", "-i", "--search",
// "foo", "a.zip", null. Options may stand anywhere, the first two plain words are pattern and
// archive, and further ones are dropped.
int gpu_search_argv(const char *helper, int argc, char *const *argv,
                    std::vector<const char *> &out, FILE *err) {
    out = {helper, "--mode", "gpu"};
    const char *pattern = nullptr;
    const char *archive = nullptr;
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[i];
        if (is(a, "--gpu")) continue;
        if (is(a, "--regex")) {
            fputs("quillarch: --regex is CPU-only (drop --gpu)\n", err);
            return 2;
        }
        const OptionSpec *o = find_option(a);
        // A forwarded option that lacks its value, such as a final "--max-matches", matches
        // neither branch and is refused below as unsupported.
        if (o && o->gpu_forwards && !o->value_name) {
            out.push_back(a);
        } else if (o && o->gpu_forwards && i + 1 < argc) {
            out.push_back(a);
            out.push_back(argv[++i]);  // passed on untested, never read as an option
        } else if (a[0] == '-' && a[1] != '\0') {
            fprintf(err, "quillarch: option %s not supported with --gpu\n", a);
            return 2;
        } else if (!pattern) {
            pattern = a;
        } else if (!archive) {
            archive = a;
        }
    }
    if (!pattern || !archive) {
        print_usage(err);
        return 2;
    }
    out.insert(out.end(), {"--search", pattern, archive, nullptr});
    return 0;
}

void gpu_handoff(GpuForm form, int argc, char *const *argv) {
    const char *helper = gpu_helper_path();
    std::vector<const char *> vec;
    if (form == GpuForm::control) {
        vec.push_back(helper);
        vec.insert(vec.end(), argv + 1, argv + argc);
        vec.push_back(nullptr);
        exec_or_exit(helper, vec, "GPU helper not installed; set QUILLARCH_GPU_BIN");
    }
    if (int code = gpu_search_argv(helper, argc, argv, vec, stderr)) exit(code);
    exec_or_exit(helper, vec, "GPU helper not installed");
}
