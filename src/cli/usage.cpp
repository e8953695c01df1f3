// The usage text: fixed lines around the option lines, which come from the
// option table; built once and printed in one write.
#include "usage.h"

#include "options.h"

#include <string>

namespace {

// Joins kHead, one formatted line per listed option and kTail into a single string, which
// usage_text() keeps and print_usage() sends to the stream its caller picks.
constexpr char kHead[] =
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
    "options:\n";

constexpr char kTail[] =
    "env: QUILLARCH_TORGPU=/path/to/torgpu, QUILLARCH_TORGPU_MODE=auto|cpu|gpu\n"
    "     (torgpu family .torgpu/.welgpu/.<algo>gpu: native parallel slice decode\n"
    "      for store/deflate/zstd/lz4/snappy/xz/gzip/bzip2/brotli, torgpu tool\n"
    "      --gpu/--cpu for GPU-only + adapter codecs; backend= in stats is honest)\n"
    "exit: 0 ok, 1 error, 2 usage. search exit 0 even with 0 matches (count on stderr).\n";

std::string build_usage() {
    std::string text = kHead;
    // One option line has to fit in 255 characters, newline included: snprintf cuts a longer one
    // at its end, so the newline would be lost first.
    char line[256];
    for (const OptionSpec &o : option_table()) {
        // A null usage keeps the option out of the text.
        if (!o.usage) continue;
        std::string word = o.name;
        if (o.value_name) word = word + " " + o.value_name;
        // The word is padded to 15 columns, so descriptions start after 18 characters (2 + 15 +
        // 1); a longer word is not cut but pushes its own description right.
        snprintf(line, sizeof line, "  %-15s %s\n", word.c_str(), o.usage);
        text += line;
    }
    return text + kTail;
}

}  // namespace

const std::string &usage_text() {
    // Built by the first call; later calls return the same string, so the reference stays good
    // until static destruction at exit.
    static const std::string text = build_usage();
    return text;
}

void print_usage(FILE *to) {
    const std::string &text = usage_text();
    fwrite(text.data(), 1, text.size(), to);
    fflush(to);
}
