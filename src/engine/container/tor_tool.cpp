// The torgpu tool fallback: the mode, and one run of the tool that decodes
// the whole container into a spool file (the tool is found by core's lookup).
#include "container.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kCommandSize = 12544;
constexpr uint64_t kShmMaxSpool = 1073741824;  // 1 GiB
constexpr uint64_t kShmSpare = 67108864;       // 64 MiB left free on /dev/shm

const char *const kModeFlag[] = {"--auto", "--cpu", "--gpu"};
const char *const kModeLabel[] = {"torgpu-auto", "torgpu-cpu", "torgpu-gpu"};

// Where the tool's output goes: TMPDIR when set (even empty), else /dev/shm
// for an output that fits there with room to spare, else /tmp.
const char *spool_dir(uint64_t size) {
    if (const char *t = getenv("TMPDIR")) return t;
    struct statvfs v;
    if (size <= kShmMaxSpool && statvfs("/dev/shm", &v) == 0 &&
        static_cast<uint64_t>(v.f_bavail) * v.f_frsize > size + kShmSpare)
        return "/dev/shm";
    return "/tmp";
}

// Creates path afresh for this process alone: nothing may already stand there
// (a planted link would redirect what the tool or the shell writes).
int create_exclusive(const char *path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}

// Runs a shell command line; true when it exited with status 0.
bool run_ok(const char *cmd) {
    int st = system(cmd);
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Up to max bytes of the file as text (empty when it cannot be read).
std::string read_text(const char *path, size_t max) {
    std::string out;
    UniqueFile f(fopen(path, "rb"));
    if (!f) return out;
    out.resize(max);
    out.resize(fread(out.data(), 1, max, f.get()));
    return out;
}

// Every word is quoted, the tool's path too: a QUILLARCH_TORGPU holding a
// space or a shell character still names one program and nothing more.
int build_command(char *cmd, const std::string &tool, const std::string &in, const std::string &out,
                  const char *flag, int threads, const std::string &err) {
    int n = flag ? snprintf(cmd, kCommandSize, "%s extract %s -o %s %s --threads %d >/dev/null 2>%s", tool.c_str(),
                            in.c_str(), out.c_str(), flag, threads, err.c_str())
                 : snprintf(cmd, kCommandSize, "%s extract %s -o %s --cpu --threads %d >/dev/null 2>%s", tool.c_str(),
                            in.c_str(), out.c_str(), threads, err.c_str());
    // A command cut short would run with a wrong path: refuse it instead.
    if (n < 0 || static_cast<size_t>(n) >= kCommandSize)
        return set_err("torgpu: tool command line too long (%d bytes, at most %zu)", n, kCommandSize - 1);
    return 0;
}

}  // namespace

int tor_mode_from_env() {
    const char *m = getenv("QUILLARCH_TORGPU_MODE");
    if (!m || !*m || strcasecmp(m, "auto") == 0) return 0;
    if (strcasecmp(m, "cpu") == 0) return 1;
    if (strcasecmp(m, "gpu") == 0) return 2;
    return -1;
}

int tor_run_tool(TorStream *s, int mode) {
    const TorContainer *c = s->container;
    const auto orig = static_cast<unsigned long long>(c->original_size);
    const int n = snprintf(s->spool_path, sizeof s->spool_path, "%s/quillarch-torgpu-XXXXXX", spool_dir(c->original_size));
    if (n < 0 || static_cast<size_t>(n) >= sizeof s->spool_path) {
        s->spool_path[0] = '\0';
        return set_err("mkstemp: %s", strerror(ENAMETOOLONG));
    }
    int fd = mkstemp(s->spool_path);
    if (fd < 0) {
        s->spool_path[0] = '\0';
        return set_err("mkstemp: %s", strerror(errno));
    }
    ::close(fd);
    // The base stays until the end, so nobody else can take its name or the
    // names made from it while the tool runs.
    TempPath base{std::string(s->spool_path)};
    s->spool_path[0] = '\0';

    const char *tool = find_torgpu();
    if (!tool)
        return set_err("torgpu: codec %s needs the torgpu tool, not found (install torgpu or set QUILLARCH_TORGPU)",
                       c->codec_name);

    TempPath out, err;
    const std::string out_path = base.path + ".out", err_path = base.path + ".err";
    if (create_exclusive(out_path.c_str()) != 0) return set_err("mkstemp: %s", strerror(errno));
    out.path = out_path;
    if (create_exclusive(err_path.c_str()) != 0) return set_err("mkstemp: %s", strerror(errno));
    err.path = err_path;
    set_backend(kModeLabel[mode]);

    const std::string q_tool = shell_quote(tool), q_in = shell_quote(c->path.c_str()),
                      q_out = shell_quote(out_path.c_str()), q_err = shell_quote(err_path.c_str());
    const int threads = s->walk->limits.threads;
    char cmd[kCommandSize];
    if (build_command(cmd, q_tool, q_in, q_out, kModeFlag[mode], threads, q_err) != 0) return -1;
    bool ok = run_ok(cmd);
    if (!ok && mode == 2 && read_text(err_path.c_str(), 511).find("no nvCOMP GPU decoder") != std::string::npos) {
        if (build_command(cmd, q_tool, q_in, q_out, nullptr, threads, q_err) != 0) return -1;
        ok = run_ok(cmd);
        if (ok) set_backend("torgpu-cpu-gpu-unavailable");
    }
    if (!ok) {
        std::string text = read_text(err_path.c_str(), 319);
        for (char &ch : text)
            if (ch == '\n') ch = ' ';
        return set_err("torgpu tool extract failed (%s mode): %s", kModeFlag[mode], text.c_str());
    }
    err.remove_now();

    struct stat st;
    const long long size = stat(out_path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    if (size < 0 || static_cast<unsigned long long>(size) != orig)
        return set_err("torgpu tool output size %lld != header original_size %llu", size, orig);

    s->spool_buf = HeapBuffer(1048576);
    s->spool.reset(fopen(out_path.c_str(), "rb"));
    if (!s->spool) return set_err("torgpu: open spool: %s", strerror(errno));
    if (s->spool_buf) setvbuf(s->spool.get(), reinterpret_cast<char *>(s->spool_buf.data()), _IOFBF, s->spool_buf.size);
    // Teardown removes the output once the entry is done with it.
    snprintf(s->spool_path, sizeof s->spool_path, "%s", out_path.c_str());
    out.release();
    return 0;
}

int tor_materialize(TorStream *s) {
    if (s->materialized) return s->failed ? -1 : 0;
    s->materialized = 1;
    s->failed = 1;
    const TorContainer *c = s->container;
    const Limits &l = s->walk->limits;
    const auto orig = static_cast<unsigned long long>(c->original_size);
    if (c->original_size > l.max_entry)
        return set_err("torgpu: entry %llu bytes exceeds max-entry-bytes (%llu)", orig,
                       static_cast<unsigned long long>(l.max_entry));
    if (c->original_size > l.max_total)
        return set_err("torgpu: entry %llu bytes exceeds max-total-bytes (%llu) - possible archive bomb", orig,
                       static_cast<unsigned long long>(l.max_total));
    if (c->original_size > kRatioGrace && s->walk->input_bytes != 0 &&
        static_cast<double>(c->original_size) > static_cast<double>(s->walk->input_bytes) * l.max_ratio)
        return set_err("torgpu: expansion ratio exceeds %.0f:1 - possible archive bomb", l.max_ratio);
    const int mode = tor_mode_from_env();
    if (mode < 0) return set_err("QUILLARCH_TORGPU_MODE must be auto|cpu|gpu");
    const int rc = (mode != 2 && c->native) ? tor_pipeline_start(s) : tor_run_tool(s, mode);
    if (rc == 0) s->failed = 0;
    return rc;
}
