// The terminal status line of extract, test and search. The engine reports at
// most ten times a second from whichever thread delivers; the line appears
// once a walk has run for a second, so short walks print nothing extra.
#include "progress.h"

#include "quillarch.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr double kShowAfterSeconds = 1.0;
constexpr const char *kErase = "\r\033[K";

std::mutex line_mu;                 // guards the state below and every write of the line
std::atomic<bool> reporting{false};  // progress_start ran and progress_finish did not
bool drawn = false;                 // the line is on the terminal now
bool shares_terminal = false;       // standard output is the same terminal

void write_err(const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(2, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a terminal that refuses the line loses only the line
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void erase_locked() {
    if (!drawn) return;
    write_err(kErase, strlen(kErase));
    drawn = false;
}

int terminal_columns() {
    winsize ws{};
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// "12.3 MB": decimal units, as the statistics line's MB/s.
std::string human_bytes(double bytes) {
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    size_t u = 0;
    while (bytes >= 1000.0 && u + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1000.0;
        ++u;
    }
    char text[32];
    snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

// One character of a member name as it will be shown: its bytes and the
// columns it may take. Control characters (C0, DEL, C1) and bytes that are
// not UTF-8 are shown as "?", so that no name can move the cursor or send
// the terminal a command; wide characters are counted as two columns, so
// the line never wraps.
struct Glyph {
    std::string bytes;
    int cols;
};

std::vector<Glyph> glyphs_of(const std::string &name) {
    std::vector<Glyph> out;
    const auto *s = reinterpret_cast<const unsigned char *>(name.data());
    const size_t n = name.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) ok = false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        if (!ok || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
            out.push_back({"?", 1});
            i += ok ? len : 1;
            continue;
        }
        out.push_back({name.substr(i, len), cp >= 0x1100 ? 2 : 1});
        i += len;
    }
    return out;
}

// The end of the name that fits in cols columns, led by "..." when cut.
std::string fitted_name(const std::string &name, int cols) {
    const std::vector<Glyph> g = glyphs_of(name);
    int total = 0;
    for (const Glyph &x : g) total += x.cols;
    std::string out;
    if (total <= cols) {
        for (const Glyph &x : g) out += x.bytes;
        return out;
    }
    if (cols < 4) return "";
    int used = 3;
    size_t first = g.size();
    while (first > 0 && used + g[first - 1].cols <= cols) used += g[--first].cols;
    out = "...";
    for (size_t i = first; i < g.size(); ++i) out += g[i].bytes;
    return out;
}

// Runs on an engine thread: nothing may be thrown back into the engine, so a
// line that cannot be built (out of memory) is simply not drawn.
void on_progress(const QuillarchProgress *p, void *) noexcept {
    if (p->seconds < kShowAfterSeconds) return;
    try {
        std::string line = "\r";
        line += progress_text(*p, terminal_columns());
        line += "\033[K";
        std::lock_guard<std::mutex> lock(line_mu);
        if (!reporting.load(std::memory_order_relaxed)) return;
        write_err(line.data(), line.size());
        drawn = true;
    } catch (...) {
    }
}

bool same_terminal(int a, int b) {
    struct stat sa, sb;
    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

}  // namespace

std::string progress_text(const QuillarchProgress &p, int columns) {
    const double rate = p.seconds > 0 ? static_cast<double>(p.bytes_out) / p.seconds : 0.0;
    char head[128];
    snprintf(head, sizeof head, "%s out, %" PRIu64 " entries, %s/s  ",
             human_bytes(static_cast<double>(p.bytes_out)).c_str(), p.entries,
             human_bytes(rate).c_str());
    std::string member = p.chain ? p.chain : "";
    if (!member.empty()) member += "!";
    member += p.name ? p.name : "";

    // One column is left free: writing the last one makes some terminals wrap.
    const int room = columns - 1 - static_cast<int>(strlen(head));
    if (room <= 0) return "";
    return head + fitted_name(member, room);
}

void progress_start() {
    if (!isatty(2)) return;
    {
        std::lock_guard<std::mutex> lock(line_mu);
        shares_terminal = same_terminal(1, 2);
        drawn = false;
        reporting.store(true, std::memory_order_relaxed);
    }
    quillarch_set_progress(on_progress, nullptr);
}

void progress_finish() {
    if (!reporting.load(std::memory_order_relaxed)) return;
    quillarch_set_progress(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(line_mu);
    erase_locked();
    reporting.store(false, std::memory_order_relaxed);
}

ProgressPause::ProgressPause() {
    if (!reporting.load(std::memory_order_relaxed)) return;
    line_mu.lock();
    held_ = true;
    if (shares_terminal) erase_locked();
}

ProgressPause::~ProgressPause() {
    if (held_) line_mu.unlock();
}
