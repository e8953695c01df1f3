// Test fixture helpers: temporary trees, compressors, a ustar writer and the
// command-line runner.
#include "support/fixtures.h"

#include <bzlib.h>
#include <fcntl.h>
#include <ftw.h>
#include <lz4frame.h>
#include <lzma.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Builds test inputs and runs the command-line binary on them. Each compressor turns a byte string
// into one complete stream in memory and throws std::runtime_error when the library reports that
// encoding failed; tar joins headers from tar_header with padded data. TempDir gives such bytes a
// place on disk, and run_quillarch forks the binary, feeds its standard input and collects both
// outputs in one poll loop. list_tree hands its state to the nftw callback through globals, so two
// calls must not overlap.
extern char **environ;

namespace fx {

namespace {
// remove takes files and empty directories alike; its non-zero result on failure makes nftw stop
// the walk.
int rm_cb(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }

// Makes each directory above the last component in turn: "/t/a/f" tries "/t", then "/t/a". Results
// are ignored because existing directories fail too; a directory that is really missing shows when
// the file is opened. Starting at 1 skips the root slash.
void mkparents(const std::string &path) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
}
}  // namespace

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qa-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

// FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
// removes a symlink itself instead of walking into its target.
TempDir::~TempDir() { nftw(path_.c_str(), rm_cb, 16, FTW_DEPTH | FTW_PHYS); }

std::string TempDir::write(const std::string &rel, const Bytes &bytes) const {
    std::string full = path_ + "/" + rel;
    mkparents(full);
    write_file(full, bytes);
    return full;
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {
std::vector<std::string> *g_tree;
size_t g_tree_root;
int tree_cb(const char *p, const struct stat *, int, struct FTW *) {
    std::string s(p);
    // The length test skips dir itself, and the + 1 drops the slash after it: below "/t/x",
    // "/t/x/a/b" becomes "a/b". This expects dir without a trailing slash.
    if (s.size() > g_tree_root) g_tree->push_back(s.substr(g_tree_root + 1));
    return 0;
}
}  // namespace

std::vector<std::string> list_tree(const std::string &dir) {
    std::vector<std::string> out;
    g_tree = &out;
    g_tree_root = dir.size();
    nftw(dir.c_str(), tree_cb, 16, FTW_PHYS);
    // nftw promises no order among siblings, so sorting makes results comparable.
    std::sort(out.begin(), out.end());
    return out;
}

Bytes deflate_stream(const Bytes &data, int window_bits, int level, int strategy, const Bytes &dict) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
    if (!dict.empty()) {  // deflate's window is 32 KiB: only the dictionary's tail is used
        const size_t keep = std::min<size_t>(dict.size(), 32768);
        // Must come before the first deflate call. A 40000-byte dictionary is passed from offset
        // 7232, its last 32768 bytes.
        deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dict.data() + dict.size() - keep),
                             static_cast<uInt>(keep));
    }
    // Sized for the worst case under the chosen settings, so the single Z_FINISH call below can
    // complete; a result other than Z_STREAM_END is an error.
    Bytes out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Window bits 15 select the 32 KiB window, and the added 16 the gzip wrapper.
Bytes gzip(const Bytes &data, int level) { return deflate_stream(data, 15 + 16, level); }

Bytes bzip2(const Bytes &data) {
    // Room for incompressible input, which bzip2 enlarges slightly: 100000 bytes get 101700. len
    // goes in as the capacity and comes back as the compressed size.
    unsigned int len = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
    Bytes out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char *>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

namespace {
// Drives a stream whose encoder is already set up to its end, 64 KiB of output at a time, then
// frees it, so the caller must not use s afterwards. LZMA_FINISH is right from the first call
// because all the input is present.
Bytes lzma_run(lzma_stream &s, const Bytes &data) {
    Bytes out;
    std::vector<uint8_t> buf(1 << 16);
    s.next_in = reinterpret_cast<const uint8_t *>(data.data());
    s.avail_in = data.size();
    for (;;) {
        s.next_out = buf.data();
        s.avail_out = buf.size();
        lzma_ret r = lzma_code(&s, LZMA_FINISH);
        // Appended before r is examined, since the call that reports the end of the stream can
        // also have produced output.
        out.append(reinterpret_cast<char *>(buf.data()), buf.size() - s.avail_out);
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) throw std::runtime_error("lzma_code");
    }
    lzma_end(&s);
    return out;
}
}  // namespace

Bytes xz(const Bytes &data) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("xz");
    return lzma_run(s, data);
}

Bytes xz_blocks(const Bytes &data, uint64_t block_size) {
    lzma_stream s = LZMA_STREAM_INIT;
    // Zeroing matters: flags must be 0, and a zero timeout lets lzma_code block until it has
    // progress to report.
    lzma_mt mt{};
    mt.threads = 2;
    mt.block_size = block_size;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    if (lzma_stream_encoder_mt(&s, &mt) != LZMA_OK) throw std::runtime_error("xz_blocks");
    return lzma_run(s, data);
}

Bytes lzma_alone(const Bytes &data) {
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma_alone");
    return lzma_run(s, data);
}

Bytes zstd(const Bytes &data, int level) {
    Bytes out(ZSTD_compressBound(data.size()), '\0');
    // The one result is either a size or an error code, so it must pass ZSTD_isError before it is
    // used as a length.
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

Bytes lz4(const Bytes &data) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    // The bound gets the same preferences as the compressor, because the content checksum adds to
    // the frame's size.
    Bytes out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
    size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    if (LZ4F_isError(n)) throw std::runtime_error("lz4");
    out.resize(n);
    return out;
}

Bytes compress(const std::string &kind, const Bytes &data) {
    if (kind == "gz") return gzip(data);
    if (kind == "bz2") return bzip2(data);
    if (kind == "xz") return xz(data);
    if (kind == "lzma") return lzma_alone(data);
    if (kind == "zst") return zstd(data);
    if (kind == "lz4") return lz4(data);
    throw std::runtime_error("unknown compressor " + kind);
}

Bytes random_bytes(size_t n, uint32_t seed) {
    Bytes out(n, '\0');
    // Xorshift never leaves an all-zero state, so seed 0 is replaced and yields the same bytes as
    // seed 1.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xff);
    }
    return out;
}

Bytes text_lines(size_t n_lines, const std::string &prefix) {
    Bytes out;
    for (size_t i = 1; i <= n_lines; ++i) out += prefix + " " + std::to_string(i) + "\n";
    return out;
}

// Fills the fields at their fixed ustar offsets in a zeroed block, with the checksum last because
// it covers all the others. size is separate from m.data, so a header can state a size of the
// caller's choosing.
Bytes tar_header(const TarMember &m, uint64_t size) {
    Bytes h(512, '\0');
    // Writes no terminator: shorter text ends at the block's own zeros, and a name of exactly 100
    // bytes fills its field, as ustar allows.
    auto put = [&](size_t off, size_t len, const std::string &s) {
        memcpy(&h[off], s.data(), std::min(len, s.size()));
    };
    // One byte less than the field is written, leaving a NUL at its end: mode 0644 in 8 bytes
    // becomes "0000644" and NUL.
    auto octal = [&](size_t off, size_t len, uint64_t v) {
        char buf[32];
        snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
        put(off, len - 1, buf);
    };
    std::string name = m.name, prefix;
    if (name.size() > 100) {
        // The prefix field holds 155 bytes, so the slash may sit at index 155 at most. A 150-byte
        // name with its last slash at 60 splits into a 60-byte prefix and an 89-byte name; the
        // slash itself is not stored.
        size_t cut = name.rfind('/', 155);
        if (cut != std::string::npos && name.size() - cut - 1 <= 100) {
            prefix = name.substr(0, cut);
            name = name.substr(cut + 1);
        }
    }
    put(0, 100, name);
    octal(100, 8, m.mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    // The checksum is defined over the header with its own field read as spaces.
    memset(&h[148], ' ', 8);
    h[156] = m.type;
    put(157, 100, m.link);
    // The explicit length keeps the NUL that belongs to the magic; a plain literal would stop
    // before it.
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    put(345, 155, prefix);
    unsigned sum = 0;
    // Bytes are summed as unsigned, since plain char may be signed and would subtract for values
    // above 127.
    for (unsigned char c : h) sum += c;
    char cs[8];
    snprintf(cs, sizeof cs, "%06o", sum);
    memcpy(&h[148], cs, 7);  // six digits, NUL, then the space stays
    return h;
}

Bytes tar(const std::vector<TarMember> &members) {
    Bytes out;
    for (const auto &m : members) {
        // Only type '0' stores its data; other types get size 0 even when data is set.
        uint64_t size = m.type == '0' ? m.data.size() : 0;
        out += tar_header(m, size);
        if (size) {
            out += m.data;
            // Pads to a full block: 700 bytes get 324 more, and the outer remainder turns 512 into
            // 0 for data that already fits.
            out.append((512 - size % 512) % 512, '\0');
        }
    }
    out.append(1024, '\0');
    return out;
}

std::string quillarch_bin() {
#ifdef QUILLARCH_BIN
    return QUILLARCH_BIN;
#else
    return "quillarch";
#endif
}

RunResult run_quillarch(const std::vector<std::string> &args, const RunOptions &opts) {
    // Without this, writing to a child that has closed its input would kill the test process; now
    // write fails instead. The setting stays for the whole process, and the child inherits it
    // through execv.
    signal(SIGPIPE, SIG_IGN);
    int out_p[2], err_p[2], in_p[2];
    if (pipe(out_p) || pipe(err_p) || pipe(in_p)) throw std::runtime_error("pipe");
    std::string bin = opts.bin.empty() ? quillarch_bin() : opts.bin;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in_p[0], 0);
        dup2(out_p[1], 1);
        dup2(err_p[1], 2);
        // The child must drop its copy of in_p[1] in particular, or its own standard input would
        // never reach an end.
        for (int fd : {in_p[0], in_p[1], out_p[0], out_p[1], err_p[0], err_p[1]}) close(fd);
        // Removals run before additions, so a name in both lists ends up set.
        for (const auto &k : opts.unset_env) unsetenv(k.c_str());
        for (const auto &[k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(bin.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // execv does not search PATH, and a relative bin is resolved after the chdir above. It
        // returns only on failure, reported as 127, while 126 means the chdir failed.
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held the write ends open, its reads of the outputs would never see an end.
    close(in_p[0]);
    close(out_p[1]);
    close(err_p[1]);
    RunResult r;
    size_t in_off = 0;
    // With nothing to send, the child gets end of file at once, and poll ignores the slot because
    // its descriptor is -1.
    if (opts.stdin_data.empty()) {
        close(in_p[1]);
        in_p[1] = -1;
    }
    pollfd fds[3] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}, {in_p[1], POLLOUT, 0}};
    int open_reads = 2;
    char buf[65536];
    while (open_reads > 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; the read then returns 0, which
            // retires the slot.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_reads;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(fds[2].fd, opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
            if (n > 0) in_off += static_cast<size_t>(n);
            // Closing after the last byte is what gives the child its end of input; a failed write
            // ends the feeding too.
            if (n <= 0 || in_off == opts.stdin_data.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal is mapped as shells do: signal 11 gives 139.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace fx
