// The format table: every kind with its display name and availability, the
// content signatures and the name rules in the order detection tries them.
// Adding a kind is one line in each list here (and its route in the walk
// layer, its row in the command line's format matrix).
#include "core.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

int always() { return 1; }
int arj_or_unar() { return shell_has_tool("arj") || shell_has_tool("unar"); }
int brenz_tool() { return find_brenz() != nullptr; }
int unar_tool() { return shell_has_tool("unar"); }

// Indexed by kind.
constexpr FormatInfo kKinds[] = {
    {QUILLARCH_FMT_UNKNOWN, "unknown", unar_tool},
    {QUILLARCH_FMT_ZIP, "zip", always},
    {QUILLARCH_FMT_TAR, "tar", always},
    {QUILLARCH_FMT_GZIP, "gzip", always},
    {QUILLARCH_FMT_BZIP2, "bzip2", always},
    {QUILLARCH_FMT_XZ, "xz", always},
    {QUILLARCH_FMT_ZSTD, "zstd", always},
    {QUILLARCH_FMT_LZ4, "lz4", always},
    {QUILLARCH_FMT_7Z, "7z", always},
    {QUILLARCH_FMT_RAR, "rar", always},
    {QUILLARCH_FMT_ARJ, "arj", arj_or_unar},
    {QUILLARCH_FMT_BRENZ, "brenz", brenz_tool},
    {QUILLARCH_FMT_LIBARCHIVE, "libarchive", always},
    {QUILLARCH_FMT_TORGPU, "torgpu", always},
};

// Magic numbers first come first: tar's "ustar" at offset 257 is tried last,
// after every signature at offset 0.
constexpr FormatSignature kSignatures[] = {
    {QUILLARCH_FMT_ZIP, 0, 4, 4, "PK\x03\x04"},
    {QUILLARCH_FMT_ZIP, 0, 4, 4, "PK\x05\x06"},
    {QUILLARCH_FMT_ZIP, 0, 4, 4, "PK\x07\x08"},
    {QUILLARCH_FMT_GZIP, 0, 2, 2, "\x1f\x8b"},
    {QUILLARCH_FMT_BZIP2, 0, 3, 3, "BZh"},
    {QUILLARCH_FMT_XZ, 0, 6, 6, "\xfd" "7zXZ\0"},
    {QUILLARCH_FMT_ZSTD, 0, 4, 4, "\x28\xb5\x2f\xfd"},
    {QUILLARCH_FMT_LZ4, 0, 4, 4, "\x04\x22\x4d\x18"},
    {QUILLARCH_FMT_7Z, 0, 6, 6, "7z\xbc\xaf\x27\x1c"},
    {QUILLARCH_FMT_RAR, 0, 7, 7, "Rar!\x1a\x07\0"},
    {QUILLARCH_FMT_ARJ, 0, 2, 2, "\x60\xea"},
    {QUILLARCH_FMT_BRENZ, 0, 4, 4, "BREN"},
    {QUILLARCH_FMT_TORGPU, 0, 8, 8, "WELGPU01"},
    {QUILLARCH_FMT_TORGPU, 0, 8, 8, "ZOVUZO01"},
    {QUILLARCH_FMT_LIBARCHIVE, 0, 4, 4, "MSCF"},
    {QUILLARCH_FMT_LIBARCHIVE, 0, 4, 4, "xar!"},
    {QUILLARCH_FMT_LIBARCHIVE, 0, 8, 8, "!<arch>\n"},
    {QUILLARCH_FMT_LIBARCHIVE, 0, 6, 6, "070701"},
    {QUILLARCH_FMT_LIBARCHIVE, 0, 6, 6, "070707"},
    {QUILLARCH_FMT_LIBARCHIVE, 0, 4, 4, "LZIP"},
    {QUILLARCH_FMT_TAR, 257, 5, 265, "ustar"},
};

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

// Names are tried after the content: tar's endings come early here, before
// the compressors', so "x.tar" is a tar and "x.tar.gz" (ending ".gz") a gzip.
constexpr FormatNameRule kNameRules[] = {
    {QUILLARCH_FMT_ZIP,
     {".zip", ".jar", ".war", ".ear", ".apk", ".whl", ".nupkg", ".epub", ".docx", ".xlsx", ".pptx", ".odt"},
     nullptr},
    {QUILLARCH_FMT_TAR, {".tar", ".gem"}, nullptr},
    {QUILLARCH_FMT_GZIP, {".tgz", ".tar.gz", ".gz", ".gzip"}, nullptr},
    {QUILLARCH_FMT_BZIP2, {".tbz2", ".tbz", ".tar.bz2", ".bz2"}, nullptr},
    {QUILLARCH_FMT_XZ, {".txz", ".tar.xz", ".xz", ".lzma"}, nullptr},
    {QUILLARCH_FMT_ZSTD, {".tzst", ".tar.zst", ".zst", ".zstd"}, nullptr},
    {QUILLARCH_FMT_LZ4, {".tar.lz4", ".lz4"}, nullptr},
    {QUILLARCH_FMT_7Z, {".7z"}, nullptr},
    {QUILLARCH_FMT_RAR, {".rar"}, nullptr},
    {QUILLARCH_FMT_ARJ, {".arj"}, nullptr},
    {QUILLARCH_FMT_BRENZ, {".brenz"}, nullptr},
    {QUILLARCH_FMT_TORGPU, {}, torgpu_name},
    {QUILLARCH_FMT_LIBARCHIVE, {".cab", ".iso", ".cpio", ".xar", ".a", ".lha", ".lzh", ".warc", ".z", ".lz"}, nullptr},
};

constexpr bool kinds_indexed() {
    for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i)
        if (kKinds[i].kind != i) return false;
    return true;
}
static_assert(kinds_indexed(), "kKinds is indexed by kind");

constexpr bool suffixes_fit() {
    for (const FormatNameRule &r : kNameRules)
        for (const char *const *s = r.suffixes; *s; ++s)
            if (std::char_traits<char>::length(*s) > kMaxSuffixLen) return false;
    return true;
}
static_assert(suffixes_fit(), "detection folds at most kMaxSuffixLen characters of a name");

constexpr FormatTable kTable = {
    kKinds,      sizeof kKinds / sizeof kKinds[0],         kSignatures,
    sizeof kSignatures / sizeof kSignatures[0], kNameRules, sizeof kNameRules / sizeof kNameRules[0],
};

}  // namespace

const FormatTable &format_table() { return kTable; }

const FormatInfo *format_info(FormatKind kind) {
    return kind < kTable.kind_count ? &kKinds[kind] : nullptr;
}
