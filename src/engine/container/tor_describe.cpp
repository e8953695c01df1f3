// The one-line description of a slice container that `info` prints.
#include "container.h"

#include <cstring>

namespace {

// Parses the container's header, works out which backend would decode it, and formats both into
// the caller's buffer. The exported wrapper empties the buffer first, so a failed parse leaves an
// empty string there.
int describe(const char *path, char *buf, size_t size) {
    const char *slash = strrchr(path, '/');
    TorContainer c;
    if (tor_parse(path, slash ? slash + 1 : path, &c) != 0) return -1;

    const char *missing = "unavailable (torgpu tool not found)";
    const char *backend;
    // Mode 2 is tested before native because it asks for the tool even when every slice could be
    // decoded in-process; other modes, an invalid one included, prefer native.
    if (tor_mode_from_env() == 2)
        backend = find_torgpu() ? "torgpu-gpu" : missing;
    else if (c.native)
        backend = "native-cpu";
    else
        backend = find_torgpu() ? "torgpu-tool" : missing;
    if (buf && size)
        snprintf(buf, size, "container=%s codec=%s slices=%llu original_size=%llu stored_name=%s dict=%s backend=%s",
                 c.kind ? "ZOVUZO01" : "WELGPU01", c.codec_name, static_cast<unsigned long long>(c.slice_count),
                 static_cast<unsigned long long>(c.original_size), c.stored_name.c_str(),
                 c.dict_len ? "embedded" : "none", backend);
    return 0;
}

}  // namespace

extern "C" int quillarch_torgpu_describe(const char *path, char *buf, size_t size) noexcept {
    if (buf && size) buf[0] = '\0';
    if (!path) return set_err("torgpu: no path to describe");
    return c_boundary([&] { return describe(path, buf, size); });
}
