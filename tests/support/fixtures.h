// Test fixtures built at test time: temporary directories, files, compressed
// streams made with the same libraries the engine reads, a small ustar
// writer, and a runner for the built command-line binary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fx {

using Bytes = std::string;  // raw bytes; std::string keeps fixtures readable

// A fresh directory under the system temporary directory, removed with its
// contents when the owner goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }
    // Writes bytes to path()/rel (parents created) and returns the full path.
    std::string write(const std::string &rel, const Bytes &bytes) const;

private:
    std::string path_;
};

void write_file(const std::string &path, const Bytes &bytes);
Bytes read_file(const std::string &path);
bool exists(const std::string &path);
// Names of everything below dir (relative, sorted); empty when none.
std::vector<std::string> list_tree(const std::string &dir);

// Compressed streams, one whole stream each (concatenate for multi-member).
Bytes gzip(const Bytes &data, int level = 6);
// zlib's deflate with its windowBits (8..15 zlib-wrapped, -8..-15 bare,
// +16 gzip-wrapped), level and strategy (Z_FILTERED 1, Z_HUFFMAN_ONLY 2,
// Z_RLE 3, Z_FIXED 4).
Bytes deflate_stream(const Bytes &data, int window_bits, int level = 6, int strategy = 0, const Bytes &dict = {});
Bytes bzip2(const Bytes &data);
Bytes xz(const Bytes &data);
// An .xz stream in blocks of block_size bytes of data, each with its sizes
// in its header (as `xz -T` writes them), so they can be decoded apart.
Bytes xz_blocks(const Bytes &data, uint64_t block_size);
Bytes lzma_alone(const Bytes &data);  // legacy .lzma
Bytes zstd(const Bytes &data, int level = 3);
Bytes lz4(const Bytes &data);
Bytes compress(const std::string &kind, const Bytes &data);  // "gz", "bz2", "xz", "lzma", "zst", "lz4"

// Deterministic pseudo-random bytes (incompressible) and text lines.
Bytes random_bytes(size_t n, uint32_t seed = 1);
Bytes text_lines(size_t n_lines, const std::string &prefix = "line");

// A ustar archive writer: members are appended in order; finish() adds the
// two zero blocks.
struct TarMember {
    std::string name;
    Bytes data;
    char type = '0';  // '0' file, '5' directory, '2' symlink
    unsigned mode = 0644;
    std::string link;
    TarMember() = default;
    TarMember(std::string n, Bytes d = {}, char t = '0', unsigned m = 0644, std::string l = {})
        : name(std::move(n)), data(std::move(d)), type(t), mode(m), link(std::move(l)) {}
};
Bytes tar(const std::vector<TarMember> &members);
// One 512-byte ustar header (checksum filled in).
Bytes tar_header(const TarMember &m, uint64_t size);

// Runs the built quillarch binary with args; env entries are added to (or,
// with an empty value and unset=true, removed from) the environment.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};
struct RunOptions {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    std::string cwd;
    std::string stdin_data;
    std::string bin;  // program to run instead of the built binary (a copy of it)
};
RunResult run_quillarch(const std::vector<std::string> &args, const RunOptions &opts = {});
// Path of the built binary.
std::string quillarch_bin();

}  // namespace fx
