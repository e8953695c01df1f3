// "--version" and "-V": the tool's and its libraries' versions on standard
// output, exit 0; every other unknown option keeps the usage error, and
// after the command word the two words are ordinary words.
#include "cli_support.h"
#include "codecs/codecs.h"
#include "codecs/oneshot.h"
#include "quillarch.h"

#include <archive.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli_test::CliRun;

class Version : public CliRun {};

// Asks the library for its version, so the expected first line follows the build and needs no edit
// at a release.
std::string version_report() {
    QuillarchVersionInfo info;
    quillarch_version_info(&info);
    return info.version;
}

TEST_F(Version, ListsTheLibrariesBuiltWithAndFound) {
    // The libraries this test links are the ones the binary finds at run time.
    std::string bz = BZ2_bzlibVersion();
    // The library's string has a date after a comma; only the number before it is reported. With
    // no comma, find gives npos and the whole string is kept.
    bz = bz.substr(0, bz.find(','));
    // The number packs three parts, three decimal digits for each of the lower two: 3007002 gives
    // 3, then 3007 % 1000 = 7, then 2, so "3.7.2".
    const int la = archive_version_number();
    const std::string archive_found = std::to_string(la / 1000000) + "." +
                                      std::to_string(la / 1000 % 1000) + "." +
                                      std::to_string(la % 1000);
    // "built" comes from the header macros and "found" from calls into the loaded library, so the
    // two may rightly differ. bzip2's header offers no version string, so its run-time value
    // stands on both sides.
    const std::vector<std::string> want = {
        "quillarch " + version_report() + "\n",
        std::string("zlib        built ") + ZLIB_VERSION + ", found " + zlibVersion() + "\n",
        "libbz2      built " + bz + ", found " + bz + "\n",
        std::string("liblzma     built ") + LZMA_VERSION_STRING + ", found " + lzma_version_string() + "\n",
        std::string("libzstd     built ") + ZSTD_VERSION_STRING + ", found " + ZSTD_versionString() + "\n",
        std::string("liblz4      built ") + LZ4_VERSION_STRING + ", found " + LZ4_versionString() + "\n",
        std::string("libarchive  built ") + ARCHIVE_VERSION_ONLY_STRING + ", found " + archive_found + "\n",
    };
    // In the third command -V comes after another option but before the command word, and it still
    // wins: list does not run, and the absent x.zip causes no error.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"-V"}, {"-q", "-V", "list", "x.zip"}}) {
        const fx::RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << cli_test::joined(args);
        EXPECT_EQ(r.err, "") << cli_test::joined(args);
        std::string expected;
        for (const std::string &line : want) expected += line;
        ASSERT_EQ(r.out.substr(0, expected.size()), expected) << cli_test::joined(args);
        // These two answers depend on the build and the machine, so they are taken from the same
        // functions. Comparing the whole remainder also rules out extra lines; the ASSERT before
        // it guarantees that the output is long enough for substr.
        EXPECT_EQ(r.out.substr(expected.size()),
                  std::string("faster inflate: ") + (codec_fast_inflate_available() ? "yes" : "no") +
                      "\nbrotli decoder: " + (brotli_decoder_available() ? "yes" : "no") + "\n");
    }
    EXPECT_FALSE(version_report().empty());
}

TEST_F(Version, OtherWordsKeepTheirMeaning) {
    const fx::RunResult help = run({"--help"});
    EXPECT_EQ(help.out.find("version"), std::string::npos) << "the usage text stays as it is";

    const fx::RunResult near = run({"--versions"});
    EXPECT_EQ(near.code, 2);
    // rfind with position 0 only matches at the very start, so the complaint must come first,
    // directly followed by the usage text.
    EXPECT_EQ(near.err.rfind("unknown option --versions\nquillarch - universal uncompress", 0), 0u);

    // After the command word "--version" is the archive, and "-V" a pattern.
    const fx::RunResult as_archive = run({"list", "--version"});
    // The error about a missing file, with exit code 1 and not 2, shows that the word was taken as
    // a path.
    EXPECT_EQ(as_archive.code, 1);
    EXPECT_EQ(as_archive.err, "quillarch: stat --version: No such file or directory\n");

    work.write("a.tar", fx::tar({{"notes.txt", "a -V line\n"}}));
    const fx::RunResult pattern = run({"-q", "search", "-V", "a.tar"});
    EXPECT_EQ(pattern.code, 0);
    EXPECT_EQ(pattern.out, "notes.txt:1:a -V line\n");
}

}  // namespace
