// Format detection: the table's content signatures first, then its name
// rules; kind names; and whether a kind can be handled on this machine.
#include "core.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

// The last characters of a name, folded to lower case once, so that every
// suffix test is a plain comparison (names are tested for every entry a
// listing delivers).
struct FoldedTail {
    char buf[kMaxSuffixLen + 1];
    size_t len;
    explicit FoldedTail(const char *name) {
        size_t n = strlen(name);
        len = n < kMaxSuffixLen ? n : kMaxSuffixLen;
        for (size_t i = 0; i < len; ++i) buf[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[n - len + i])));
        buf[len] = '\0';
    }
    bool ends(const char *lower_suffix) const {
        size_t m = strlen(lower_suffix);
        return m <= len && memcmp(buf + len - m, lower_suffix, m) == 0;
    }
};

FormatKind sniff_bytes(const unsigned char *b, uint64_t n) {
    const FormatTable &t = format_table();
    for (size_t i = 0; i < t.signature_count; ++i) {
        const FormatSignature &s = t.signatures[i];
        if (n >= s.min_count && n >= uint64_t{s.offset} + s.len && memcmp(b + s.offset, s.bytes, s.len) == 0)
            return s.kind;
    }
    return QUILLARCH_FMT_UNKNOWN;
}

FormatKind sniff_name(const char *name) {
    const FoldedTail tail(name);
    const FormatTable &t = format_table();
    for (size_t i = 0; i < t.name_rule_count; ++i) {
        const FormatNameRule &r = t.name_rules[i];
        for (const char *const *s = r.suffixes; *s; ++s)
            if (tail.ends(*s)) return r.kind;
        if (r.match && r.match(name)) return r.kind;
    }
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

extern "C" FormatKind quillarch_detect(const char *path) noexcept {
    unsigned char head[512];
    size_t n = 0;
    UniqueFile f(fopen(path, "rb"));
    if (f) n = fread(head, 1, sizeof head, f.get());
    return sniff_magic(head, n, path);
}

extern "C" const char *quillarch_format_name(FormatKind kind) noexcept {
    const FormatInfo *info = format_info(kind);
    return info ? info->name : "?";
}

extern "C" int quillarch_backend_available(FormatKind kind) noexcept {
    return c_boundary([kind] {
        const FormatInfo *info = format_info(kind);
        return (info ? info : format_info(QUILLARCH_FMT_UNKNOWN))->available();
    });
}
