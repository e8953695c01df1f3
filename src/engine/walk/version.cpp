// The engine's version and those of the libraries it decodes with: the one
// in the headers it was compiled against and the one loaded at run time, and
// whether the optional decoders (ISA-L inflate, brotli loaded at run time)
// are there. It sits in the walk layer because it reports on the layers
// below (codecs, backends).
#include "walk.h"

#include "../codecs/codecs.h"
#include "../codecs/oneshot.h"

#include <archive.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>

#ifndef QUILLARCH_VERSION
#define QUILLARCH_VERSION "unknown"
#endif
// libbz2's header carries no version macro; the build takes it from there.
#ifndef QUILLARCH_BZIP2_BUILT
#define QUILLARCH_BZIP2_BUILT "unknown"
#endif

namespace {


// "1.0.8, 13-Jul-2019" -> "1.0.8"
const char *bzip2_found() {
    static char text[32];
    snprintf(text, sizeof text, "%s", BZ2_bzlibVersion());
    text[strcspn(text, ",")] = '\0';
    return text;
}

// archive_version_number() is MMMmmmppp.
const char *libarchive_found() {
    static char text[32];
    const int n = archive_version_number();
    snprintf(text, sizeof text, "%d.%d.%d", n / 1000000, n / 1000 % 1000, n % 1000);
    return text;
}

const QuillarchLibrary *library_table() {
    // Filled once; the run-time texts come from the loaded libraries.
    static const QuillarchLibrary table[] = {
        {"zlib", ZLIB_VERSION, zlibVersion()},
        {"libbz2", QUILLARCH_BZIP2_BUILT, bzip2_found()},
        {"liblzma", LZMA_VERSION_STRING, lzma_version_string()},
        {"libzstd", ZSTD_VERSION_STRING, ZSTD_versionString()},
        {"liblz4", LZ4_VERSION_STRING, LZ4_versionString()},
        {"libarchive", ARCHIVE_VERSION_ONLY_STRING, libarchive_found()},
    };
    return table;
}

constexpr size_t kLibraryCount = 6;

}  // namespace

extern "C" void quillarch_version_info(QuillarchVersionInfo *info) noexcept {
    *info = QuillarchVersionInfo{};
    info->version = QUILLARCH_VERSION;
    info->libraries = library_table();
    info->library_count = kLibraryCount;
    info->fast_inflate = codec_fast_inflate_available();
    info->brotli_decoder = brotli_decoder_available();
}
