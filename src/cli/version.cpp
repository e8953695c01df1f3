// The version report of "--version" and "-V", from the engine's record.
#include "version.h"

#include "quillarch.h"

#include <cstring>

// Matches the option words exactly, a null word counting as no match, and prints the record the
// engine fills in.
bool is_version_option(const char *word) {
    return word && (strcmp(word, "--version") == 0 || strcmp(word, "-V") == 0);
}

void print_version(FILE *out) {
    QuillarchVersionInfo info;
    // info holds nothing usable until this call has filled it.
    quillarch_version_info(&info);
    fprintf(out, "quillarch %s\n", info.version);
    for (size_t i = 0; i < info.library_count; ++i) {
        const QuillarchLibrary &lib = info.libraries[i];
        // Names are padded to 11 columns so that the "built" column lines up.
        fprintf(out, "%-11s built %s, found %s\n", lib.name, lib.built, lib.found);
    }
    fprintf(out, "faster inflate: %s\n", info.fast_inflate ? "yes" : "no");
    fprintf(out, "brotli decoder: %s\n", info.brotli_decoder ? "yes" : "no");
}
