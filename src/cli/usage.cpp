// The usage text, kept as one constant so it is printed in one write.
#include "usage.h"

#include <cstring>

const char kUsageText[] =
    "quillarch - universal uncompress (zip tar gz bz2 xz zstd lz4 7z rar arj brenz torgpu-family + libarchive)\n"
    "usage:\n"
    "  quillarch list    [opts] <archive>\n"
    "  quillarch extract [opts] <archive> [destdir]     (default destdir .; -d alias)\n"
    "  quillarch test    [opts] <archive>\n"
    "  quillarch cat     [opts] <archive> [glob]\n"
    "  quillarch search  [opts] <pattern> <archive>     (streaming grep inside, nested too)\n"
    "  quillarch search --gpu <pattern> <archive>       device search via quillarch-gpu (zip/gz)\n"
    "  quillarch info    <archive>                      (detected format + backend)\n"
    "  quillarch formats                                (format/backend matrix)\n"
    "  quillarch daemon|daemon-status|daemon-stop       resident GPU helper (quillarch-gpu)\n"
    "options:\n"
    "  -j N            threads (default: online CPUs; zip entries in parallel)\n"
    "  --no-nested     do not descend into nested archives\n"
    "  --max-depth N   nested depth limit (default 8)\n"
    "  --max-total N   max total uncompressed bytes (suffix K/M/G; bomb guard)\n"
    "  --max-entry N   max single-entry bytes\n"
    "  --max-ratio N   max expansion ratio (default 1000, 10MiB grace)\n"
    "  --max-entries N max entry count\n"
    "  -i              search: ignore case\n"
    "  --regex         search: POSIX extended regex\n"
    "  --binary        search: also search binary entries\n"
    "  --max-matches N search: stop after N matches\n"
    "  --json          list: JSON lines\n"
    "  -q              quiet (no stats line)\n"
    "env: QUILLARCH_TORGPU=/path/to/torgpu, QUILLARCH_TORGPU_MODE=auto|cpu|gpu\n"
    "     (torgpu family .torgpu/.welgpu/.<algo>gpu: native parallel slice decode\n"
    "      for store/deflate/zstd/lz4/snappy/xz/gzip/bzip2/brotli, torgpu tool\n"
    "      --gpu/--cpu for GPU-only + adapter codecs; backend= in stats is honest)\n"
    "exit: 0 ok, 1 error, 2 usage. search exit 0 even with 0 matches (count on stderr).\n";

void print_usage(FILE *to) {
    fwrite(kUsageText, 1, sizeof kUsageText - 1, to);
    fflush(to);
}
