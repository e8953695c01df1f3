// Format detection: magic numbers first, then the name; kind names; and
// whether a kind can be handled on this machine.
#include "core.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

bool at0(const unsigned char *b, uint64_t n, const char *sig, size_t len) {
    return n >= len && memcmp(b, sig, len) == 0;
}

FormatKind sniff_bytes(const unsigned char *b, uint64_t n) {
    if (n >= 4 && b[0] == 'P' && b[1] == 'K' &&
        ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8)))
        return QUILLARCH_FMT_ZIP;
    if (at0(b, n, "\x1f\x8b", 2)) return QUILLARCH_FMT_GZIP;
    if (at0(b, n, "BZh", 3)) return QUILLARCH_FMT_BZIP2;
    if (at0(b, n, "\xfd" "7zXZ\0", 6)) return QUILLARCH_FMT_XZ;
    if (at0(b, n, "\x28\xb5\x2f\xfd", 4)) return QUILLARCH_FMT_ZSTD;
    if (at0(b, n, "\x04\x22\x4d\x18", 4)) return QUILLARCH_FMT_LZ4;
    if (at0(b, n, "7z\xbc\xaf\x27\x1c", 6)) return QUILLARCH_FMT_7Z;
    if (at0(b, n, "Rar!\x1a\x07\0", 7)) return QUILLARCH_FMT_RAR;
    if (at0(b, n, "\x60\xea", 2)) return QUILLARCH_FMT_ARJ;
    if (at0(b, n, "BREN", 4)) return QUILLARCH_FMT_BRENZ;
    if (at0(b, n, "WELGPU01", 8) || at0(b, n, "ZOVUZO01", 8)) return QUILLARCH_FMT_TORGPU;
    if (at0(b, n, "MSCF", 4) || at0(b, n, "xar!", 4)) return QUILLARCH_FMT_LIBARCHIVE;
    if (at0(b, n, "!<arch>\n", 8)) return QUILLARCH_FMT_LIBARCHIVE;
    if (at0(b, n, "070701", 6) || at0(b, n, "070707", 6)) return QUILLARCH_FMT_LIBARCHIVE;
    if (at0(b, n, "LZIP", 4)) return QUILLARCH_FMT_LIBARCHIVE;
    if (n >= 265 && memcmp(b + 257, "ustar", 5) == 0) return QUILLARCH_FMT_TAR;
    return QUILLARCH_FMT_UNKNOWN;
}

// Endings like ".torgpu", ".welgpu", ".zstdgpu": letters or digits, then "gpu".
bool torgpu_name(const char *name) {
    const char *slash = strrchr(name, '/');
    const char *comp = slash ? slash + 1 : name;
    const char *dot = strrchr(comp, '.');
    if (!dot || dot == comp) return false;
    const char *ext = dot + 1;
    size_t len = strlen(ext);
    if (len <= 3 || strcasecmp(ext + len - 3, "gpu") != 0) return false;
    for (size_t i = 0; i + 3 < len; ++i)
        if (!isalnum(static_cast<unsigned char>(ext[i])) || static_cast<unsigned char>(ext[i]) > 127)
            return false;
    return true;
}

// The last characters of a name, folded to lower case once, so that every
// suffix test is a plain comparison (names are tested for every entry a
// listing delivers).
struct FoldedTail {
    static constexpr size_t kMax = 8;  // longest suffix tested: ".tar.bz2", ".tar.lz4"
    char buf[kMax + 1];
    size_t len;
    explicit FoldedTail(const char *name) {
        size_t n = strlen(name);
        len = n < kMax ? n : kMax;
        for (size_t i = 0; i < len; ++i) buf[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[n - len + i])));
        buf[len] = '\0';
    }
    bool ends(const char *lower_suffix) const {
        size_t m = strlen(lower_suffix);
        return m <= len && memcmp(buf + len - m, lower_suffix, m) == 0;
    }
    bool any(std::initializer_list<const char *> exts) const {
        for (const char *e : exts)
            if (ends(e)) return true;
        return false;
    }
};

FormatKind sniff_name(const char *name) {
    const FoldedTail t(name);
    if (t.any({".zip", ".jar", ".war", ".ear", ".apk", ".whl", ".nupkg", ".epub", ".docx", ".xlsx",
               ".pptx", ".odt"}))
        return QUILLARCH_FMT_ZIP;
    if (t.any({".tar", ".gem"})) return QUILLARCH_FMT_TAR;
    if (t.any({".tgz", ".tar.gz", ".gz", ".gzip"})) return QUILLARCH_FMT_GZIP;
    if (t.any({".tbz2", ".tbz", ".tar.bz2", ".bz2"})) return QUILLARCH_FMT_BZIP2;
    if (t.any({".txz", ".tar.xz", ".xz", ".lzma"})) return QUILLARCH_FMT_XZ;
    if (t.any({".tzst", ".tar.zst", ".zst", ".zstd"})) return QUILLARCH_FMT_ZSTD;
    if (t.any({".tar.lz4", ".lz4"})) return QUILLARCH_FMT_LZ4;
    if (t.ends(".7z")) return QUILLARCH_FMT_7Z;
    if (t.ends(".rar")) return QUILLARCH_FMT_RAR;
    if (t.ends(".arj")) return QUILLARCH_FMT_ARJ;
    if (t.ends(".brenz")) return QUILLARCH_FMT_BRENZ;
    if (torgpu_name(name)) return QUILLARCH_FMT_TORGPU;
    if (t.any({".cab", ".iso", ".cpio", ".xar", ".a", ".lha", ".lzh", ".warc", ".z", ".lz"}))
        return QUILLARCH_FMT_LIBARCHIVE;
    return QUILLARCH_FMT_UNKNOWN;
}

}  // namespace

int has_ext(const char *text, const char *suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

FormatKind sniff_magic(const unsigned char *bytes, uint64_t count, const char *name) {
    if (bytes && count) {
        FormatKind k = sniff_bytes(bytes, count);
        if (k != QUILLARCH_FMT_UNKNOWN) return k;
    }
    return name ? sniff_name(name) : FormatKind{QUILLARCH_FMT_UNKNOWN};
}

extern "C" FormatKind quillarch_detect(const char *path) {
    unsigned char head[512];
    size_t n = 0;
    UniqueFile f(fopen(path, "rb"));
    if (f) n = fread(head, 1, sizeof head, f.get());
    return sniff_magic(head, n, path);
}

extern "C" const char *quillarch_format_name(FormatKind kind) {
    static const char *const names[] = {"unknown", "zip",   "tar",   "gzip", "bzip2",
                                        "xz",      "zstd",  "lz4",   "7z",   "rar",
                                        "arj",     "brenz", "libarchive", "torgpu"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

extern "C" int quillarch_backend_available(FormatKind kind) {
    switch (kind) {
    case QUILLARCH_FMT_ZIP: case QUILLARCH_FMT_TAR: case QUILLARCH_FMT_GZIP:
    case QUILLARCH_FMT_BZIP2: case QUILLARCH_FMT_XZ: case QUILLARCH_FMT_ZSTD:
    case QUILLARCH_FMT_LZ4: case QUILLARCH_FMT_7Z: case QUILLARCH_FMT_RAR:
    case QUILLARCH_FMT_LIBARCHIVE: case QUILLARCH_FMT_TORGPU:
        return 1;
    case QUILLARCH_FMT_ARJ:
        return shell_has_tool("arj") || shell_has_tool("unar");
    case QUILLARCH_FMT_BRENZ:
        return find_brenz() != nullptr;
    default:
        return shell_has_tool("unar");
    }
}
