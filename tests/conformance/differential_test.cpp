// Archives written by the real tools on this machine, read by quillarch
// (--no-nested, as bsdtar never descends) and by bsdtar: the listing (names,
// sizes, kinds), cat of every member, and the extracted tree (names, sizes,
// contents, file modes) must agree. One table of (tool, options, content)
// rows drives one comparison; a row whose tool is missing is skipped.
#include "support/fixtures.h"
#include "support/tool_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- contents ----

// What a row archives: a tree made in the working directory of its command.
enum class Content {
    Tree,        // text, binary, empty, odd names, modes, dirs, a symlink, a hard link
    Names,       // names of exactly 100 and 155+100 bytes, a 300-byte path, a long link target
    UstarNames,  // the names ustar can hold: exactly 100, and 155+100
    Sparse,      // a file of holes with data runs between them
    Huge,        // a 9 GiB file of holes (its listing only: reading it trips the ratio guard)
    Package,     // a Debian package tree: DEBIAN/control and files below usr/
};

// The content goes to src/ below a row's working directory; its command
// runs there and writes ../<archive>.
struct Src {
    const fx::TempDir &work;
    std::string operator/(const std::string &rel) const { return work / ("src/" + rel); }
    std::string write(const std::string &rel, const fx::Bytes &data) const { return work.write("src/" + rel, data); }
};

void make_file(const Src &dir, const std::string &rel, const fx::Bytes &data, mode_t mode = 0644) {
    const std::string path = dir.write(rel, data);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A file of `size` bytes, zero but for a 4 KiB run of data every `stride`
// bytes, written so that the holes stay holes where the file system allows.
void make_sparse(const Src &dir, const std::string &rel, uint64_t size, uint64_t stride) {
    const std::string path = dir.write(rel, "");
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (uint64_t at = stride / 2, i = 0; at + 4096 <= size; at += stride, ++i) {
        const fx::Bytes run = fx::random_bytes(4096, static_cast<uint32_t>(i + 3));
        ASSERT_EQ(::pwrite(fd, run.data(), run.size(), static_cast<off_t>(at)), 4096);
    }
    ::close(fd);
}

// Fills dir with the content; false (with a reason) when this machine cannot.
bool make_content(Content c, const Src &dir, std::string *why) {
    make_file(dir, "a.txt", fx::text_lines(300, "alpha"));
    switch (c) {
    case Content::Tree:
        make_file(dir, "bin.dat", fx::random_bytes(70000, 11));
        make_file(dir, "empty.txt", "");
        make_file(dir, "sp ace.txt", "spaces\n");
        make_file(dir, "caf\xc3\xa9.txt", "utf-8 name\n");
        make_file(dir, "run.sh", "#!/bin/sh\necho run\n", 0755);
        make_file(dir, "private.txt", "mine\n", 0600);
        make_file(dir, "sub/deep/nested.txt", fx::text_lines(40, "nested"));
        EXPECT_EQ(::mkdir((dir / "emptydir").c_str(), 0755), 0);
        EXPECT_EQ(::symlink("a.txt", (dir / "link").c_str()), 0);
        EXPECT_EQ(::link((dir / "a.txt").c_str(), (dir / "hard").c_str()), 0);
        return true;
    case Content::Names:
    case Content::UstarNames: {
        // The writers archive "." and put "./" in front of every name: 100
        // bytes in all, and a directory path of 155 with a 100-byte name.
        make_file(dir, std::string(98, 'n'), "exactly 100\n");
        const std::string prefix = std::string(50, 'a') + "/" + std::string(50, 'b') + "/" + std::string(51, 'c');
        make_file(dir, prefix + "/" + std::string(100, 'm'), "155 and 100\n");
        if (c == Content::Names) {
            make_file(dir, std::string(150, 'L') + "/" + std::string(149, 'M'), "300 bytes of path\n");
            EXPECT_EQ(::symlink(std::string(150, 't').c_str(), (dir / "longlink").c_str()), 0);
        }
        return true;
    }
    case Content::Sparse:
        make_sparse(dir, "holes.img", 3 << 20, 128 << 10);
        return true;
    case Content::Huge: {
        make_sparse(dir, "huge.img", 9ULL << 30, 1ULL << 30);
        struct stat st{};
        if (::stat((dir / "huge.img").c_str(), &st) != 0 || st.st_blocks * 512 > (64 << 20)) {
            *why = "the file system does not keep holes";
            return false;
        }
        return true;
    }
    case Content::Package:
        make_file(dir, "DEBIAN/control",
                  "Package: sample\nVersion: 1.0\nArchitecture: all\nMaintainer: Some One <one@example.org>\n"
                  "Description: a sample package\n");
        make_file(dir, "usr/share/doc/sample/notes.txt", fx::text_lines(2000, "notes"));
        make_file(dir, "usr/bin/sample", fx::random_bytes(30000, 5), 0755);
        // dpkg-deb wants the package root and its control directory group- and world-readable.
        EXPECT_EQ(::chmod((dir / "").c_str(), 0755), 0);
        EXPECT_EQ(::chmod((dir / "DEBIAN").c_str(), 0755), 0);
        return true;
    }
    return false;
}

// ---- the table ----

struct Row {
    const char *label;  // the test's name
    const char *tool;   // the program that must be installed
    Content content;
    // Run inside the content; writes ../<archive>.
    const char *make;
    const char *archive;
    bool list_only = false;
    // Every quillarch command on the archive must fail with this message
    // ("*" for a member's name); bsdtar must still list it.
    const char *error = nullptr;
    // Members that quillarch skips as encrypted; bsdtar is told to leave them out.
    std::vector<std::string> encrypted = {};
    // Members that bsdtar fails to read; they are left out of its cat and
    // extraction, and quillarch's extracted file is checked against the listing.
    std::vector<std::string> bsdtar_fails = {};
    // Members that quillarch delivers and bsdtar does not show at all (a GNU
    // volume label): checked to be there, empty, then left out.
    std::vector<std::string> quillarch_only = {};
};

// Python writers: a zip of every file and directory below ., and a tar.
#define PY_ZIP(method)                                                                          \
    "python3 -c \"import os, zipfile\n"                                                         \
    "z = zipfile.ZipFile('../out.zip', 'w', zipfile." method ")\n"                             \
    "for root, dirs, files in sorted(os.walk('.')):\n"                                         \
    "    for n in sorted(dirs) + sorted(files): z.write(os.path.join(root, n))\n"              \
    "z.close()\""
#define PY_TAR(file, mode, format)                                                              \
    "python3 -c \"import tarfile\n"                                                             \
    "t = tarfile.open('../" file "', '" mode "', format=tarfile." format ")\n"                  \
    "t.add('.')\n"                                                                              \
    "t.close()\""

// GNU tar writes the archive as its halves, each compressed on its own, so
// the result has two members or frames.
#define HALVES(compress) \
    "tar cf ../t.tar . && head -c 32768 ../t.tar | " compress " > ../out.tar.x && tail -c +32769 ../t.tar | " compress " >> ../out.tar.x"

const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        // GNU tar, every format.
        {"gnutar_gnu", "tar", Content::Tree, "tar --format=gnu -cf ../out.tar .", "out.tar"},
        {"gnutar_oldgnu", "tar", Content::Tree, "tar --format=oldgnu -cf ../out.tar .", "out.tar"},
        {"gnutar_posix", "tar", Content::Tree, "tar --format=posix -cf ../out.tar .", "out.tar"},
        {"gnutar_ustar", "tar", Content::Tree, "tar --format=ustar -cf ../out.tar .", "out.tar"},
        {"gnutar_v7", "tar", Content::Tree, "tar --format=v7 -cf ../out.tar .", "out.tar"},
        {"gnutar_gnu_names", "tar", Content::Names, "tar --format=gnu -cf ../out.tar .", "out.tar"},
        {"gnutar_oldgnu_names", "tar", Content::Names, "tar --format=oldgnu -cf ../out.tar .", "out.tar"},
        {"gnutar_posix_names", "tar", Content::Names, "tar --format=posix -cf ../out.tar .", "out.tar"},
        {"gnutar_ustar_names", "tar", Content::UstarNames, "tar --format=ustar -cf ../out.tar .", "out.tar"},
        {"gnutar_incremental", "tar", Content::Tree, "tar --format=gnu -G -cf ../out.tar . 2>/dev/null", "out.tar"},
        {"gnutar_posix_incremental", "tar", Content::Tree, "tar --format=posix -G -cf ../out.tar . 2>/dev/null", "out.tar"},
        {"gnutar_listed_incremental", "tar", Content::Tree,
         "tar --format=gnu --listed-incremental=../snar -cf ../out.tar .", "out.tar"},
        {"gnutar_volume_label", "tar", Content::Tree, "tar --format=gnu -V 'the label' -cf ../out.tar .", "out.tar", false,
         nullptr, {}, {}, {"the label"}},
        {"gnutar_gnu_sparse", "tar", Content::Sparse, "tar --format=gnu -S -cf ../out.tar .", "out.tar"},
        {"gnutar_oldgnu_sparse", "tar", Content::Sparse, "tar --format=oldgnu -S -cf ../out.tar .", "out.tar"},
        {"gnutar_pax_sparse_0_0", "tar", Content::Sparse, "tar --format=posix -S --sparse-version=0.0 -cf ../out.tar .",
         "out.tar"},
        {"gnutar_pax_sparse_0_1", "tar", Content::Sparse, "tar --format=posix -S --sparse-version=0.1 -cf ../out.tar .",
         "out.tar"},
        {"gnutar_pax_sparse_1_0", "tar", Content::Sparse, "tar --format=posix -S --sparse-version=1.0 -cf ../out.tar .",
         "out.tar"},
        {"gnutar_gnu_huge_sparse", "tar", Content::Huge, "tar --format=gnu -S -cf ../out.tar .", "out.tar", true},
        {"gnutar_oldgnu_huge_sparse", "tar", Content::Huge, "tar --format=oldgnu -S -cf ../out.tar .", "out.tar", true},
        {"gnutar_posix_huge_sparse", "tar", Content::Huge, "tar --format=posix -S -cf ../out.tar .", "out.tar", true},
        {"gnutar_gnu_big_uid", "tar", Content::Tree, "tar --format=gnu --owner=big:3000000 --group=big:3000000 -cf ../out.tar .",
         "out.tar"},
        {"gnutar_posix_big_uid", "tar", Content::Tree,
         "tar --format=posix --owner=big:3000000 --group=big:3000000 -cf ../out.tar .", "out.tar"},

        // bsdtar writing.
        {"bsdtar_ustar", "bsdtar", Content::Tree, "bsdtar --format=ustar -cf ../out.tar .", "out.tar"},
        {"bsdtar_pax", "bsdtar", Content::Names, "bsdtar --format=pax -cf ../out.tar .", "out.tar"},
        {"bsdtar_gnutar", "bsdtar", Content::Names, "bsdtar --format=gnutar -cf ../out.tar .", "out.tar"},
        {"bsdtar_zip", "bsdtar", Content::Tree, "bsdtar --format=zip -cf ../out.zip .", "out.zip"},
        {"bsdtar_zip_store", "bsdtar", Content::Tree, "bsdtar --format=zip --options zip:compression=store -cf ../out.zip .",
         "out.zip"},

        // Info-ZIP.
        {"zip_0", "zip", Content::Tree, "zip -q -r -0 ../out.zip .", "out.zip"},
        {"zip_1", "zip", Content::Tree, "zip -q -r -1 ../out.zip .", "out.zip"},
        {"zip_2", "zip", Content::Tree, "zip -q -r -2 ../out.zip .", "out.zip"},
        {"zip_3", "zip", Content::Tree, "zip -q -r -3 ../out.zip .", "out.zip"},
        {"zip_4", "zip", Content::Tree, "zip -q -r -4 ../out.zip .", "out.zip"},
        {"zip_5", "zip", Content::Tree, "zip -q -r -5 ../out.zip .", "out.zip"},
        {"zip_6", "zip", Content::Tree, "zip -q -r -6 ../out.zip .", "out.zip"},
        {"zip_7", "zip", Content::Tree, "zip -q -r -7 ../out.zip .", "out.zip"},
        {"zip_8", "zip", Content::Tree, "zip -q -r -8 ../out.zip .", "out.zip"},
        {"zip_9", "zip", Content::Tree, "zip -q -r -9 ../out.zip .", "out.zip"},
        {"zip_data_descriptors", "zip", Content::Tree, "zip -q -r -fd ../out.zip .", "out.zip"},
        {"zip_zip64", "zip", Content::Tree, "zip -q -r -fz ../out.zip .", "out.zip"},
        {"zip_streamed", "zip", Content::Tree, "zip -q -r - . | cat > ../out.zip", "out.zip"},
        {"zip_streamed_input", "zip", Content::Tree, "tar cf - . | zip -q ../out.zip -", "out.zip"},
        {"zip_no_directory_entries", "zip", Content::Tree, "zip -q -r -D ../out.zip .", "out.zip"},
        {"zip_symlinks", "zip", Content::Tree, "zip -q -r -y ../out.zip .", "out.zip"},
        {"zip_comments", "zip", Content::Tree,
         "zip -q -r ../out.zip . && echo 'the archive comment' | zip -q -z ../out.zip && "
         "printf 'member comment\\n' | zip -q -c ../out.zip a.txt",
         "out.zip"},
        {"zip_encrypted_member", "zip", Content::Tree,
         "zip -q -r ../out.zip . -x a.txt && zip -q -P secret ../out.zip a.txt", "out.zip", false, nullptr, {"a.txt"}},

        // 7-Zip writing zip, each method it offers.
        {"7z_zip_copy", "7z", Content::Tree, "7z a -tzip -mm=Copy ../out.zip . >/dev/null", "out.zip"},
        {"7z_zip_deflate", "7z", Content::Tree, "7z a -tzip -mm=Deflate ../out.zip . >/dev/null", "out.zip"},
        {"7z_zip_deflate64", "7z", Content::Tree, "7z a -tzip -mm=Deflate64 ../out.zip . >/dev/null", "out.zip", false,
         "unsupported zip method 9 for * (try libarchive fallback)"},
        {"7z_zip_bzip2", "7z", Content::Tree, "7z a -tzip -mm=BZip2 ../out.zip . >/dev/null", "out.zip"},
        {"7z_zip_lzma", "7z", Content::Tree, "7z a -tzip -mm=LZMA ../out.zip . >/dev/null", "out.zip"},
        {"7z_zip_xz", "7z", Content::Tree, "7z a -tzip -mm=XZ ../out.zip . >/dev/null", "out.zip"},
        {"7z_zip_ppmd", "7z", Content::Tree, "7z a -tzip -mm=PPMd ../out.zip . >/dev/null", "out.zip", false,
         "unsupported zip method 98 for * (try libarchive fallback)"},

        // cpio: GNU cpio in each of its portable forms, and bsdtar's.
        {"cpio_newc", "cpio", Content::Tree, "find . | cpio --quiet -o -H newc > ../out.cpio", "out.cpio"},
        {"cpio_odc", "cpio", Content::Tree, "find . | cpio --quiet -o -H odc > ../out.cpio", "out.cpio"},
        {"cpio_crc", "cpio", Content::Tree, "find . | cpio --quiet -o -H crc > ../out.cpio", "out.cpio"},
        {"bsdtar_cpio", "bsdtar", Content::Tree, "bsdtar --format cpio -cf ../out.cpio .", "out.cpio"},
        {"bsdtar_newc", "bsdtar", Content::Tree, "bsdtar --format newc -cf ../out.cpio .", "out.cpio"},

        // A Debian package, read as the ar archive it is: debian-binary,
        // control.tar.* and data.tar.*, each compression dpkg-deb offers.
        {"deb_xz", "dpkg-deb", Content::Package, "dpkg-deb --root-owner-group -Zxz --build . ../out.deb >/dev/null", "out.deb"},
        {"deb_gzip", "dpkg-deb", Content::Package, "dpkg-deb --root-owner-group -Zgzip --build . ../out.deb >/dev/null", "out.deb"},
        {"deb_zstd", "dpkg-deb", Content::Package, "dpkg-deb --root-owner-group -Zzstd --build . ../out.deb >/dev/null", "out.deb"},
        {"deb_none", "dpkg-deb", Content::Package, "dpkg-deb --root-owner-group -Znone --build . ../out.deb >/dev/null", "out.deb"},

        {"7z_tar", "7z", Content::Tree, "7z a -ttar ../out.tar . >/dev/null", "out.tar"},

        // Python's zipfile and tarfile.
        {"python_zip_stored", "python3", Content::Tree, PY_ZIP("ZIP_STORED"), "out.zip"},
        {"python_zip_deflated", "python3", Content::Tree, PY_ZIP("ZIP_DEFLATED"), "out.zip"},
        {"python_zip_bzip2", "python3", Content::Tree, PY_ZIP("ZIP_BZIP2"), "out.zip"},
        // libarchive fails on an empty LZMA member ("lzma unknown error 10").
        {"python_zip_lzma", "python3", Content::Tree, PY_ZIP("ZIP_LZMA"), "out.zip", false, nullptr, {}, {"empty.txt"}},
        {"python_tar_ustar", "python3", Content::UstarNames, PY_TAR("out.tar", "w", "USTAR_FORMAT"), "out.tar"},
        {"python_tar_gnu", "python3", Content::Names, PY_TAR("out.tar", "w", "GNU_FORMAT"), "out.tar"},
        {"python_tar_pax", "python3", Content::Names, PY_TAR("out.tar", "w", "PAX_FORMAT"), "out.tar"},
        {"python_tar_pax_tree", "python3", Content::Tree, PY_TAR("out.tar", "w", "PAX_FORMAT"), "out.tar"},
        {"python_tar_gz", "python3", Content::Tree, PY_TAR("out.tgz", "w:gz", "PAX_FORMAT"), "out.tgz"},

        // Compressors around a tar.
        {"gzip", "gzip", Content::Tree, "tar cf - . | gzip -c > ../out.tar.gz", "out.tar.gz"},
        {"gzip_two_members", "gzip", Content::Tree, HALVES("gzip -c"), "out.tar.x"},
        {"pigz_two_members", "pigz", Content::Tree, HALVES("pigz -c -b 32"), "out.tar.x"},
        {"pigz_independent", "pigz", Content::Tree, "tar cf - . | pigz -c -i -b 32 > ../out.tar.gz", "out.tar.gz"},
        {"bzip2", "bzip2", Content::Tree, "tar cf - . | bzip2 -c > ../out.tar.bz2", "out.tar.bz2"},
        {"bzip2_two_streams", "bzip2", Content::Tree, HALVES("bzip2 -c"), "out.tar.x"},
        {"lbzip2", "lbzip2", Content::Tree, "tar cf - . | lbzip2 -c -1 > ../out.tar.bz2", "out.tar.bz2"},
        {"xz_multi_block", "xz", Content::Tree, "tar cf - . | xz -c -T0 --block-size=16KiB > ../out.tar.xz", "out.tar.xz"},
        {"xz_two_streams", "xz", Content::Tree, HALVES("xz -c"), "out.tar.x"},
        {"zstd_long", "zstd", Content::Tree, "tar cf - . | zstd -q -c --long=27 > ../out.tar.zst", "out.tar.zst"},
        {"zstd_two_frames", "zstd", Content::Tree, HALVES("zstd -q -c"), "out.tar.x"},
        {"lz4_dependent_blocks", "lz4", Content::Tree, "tar cf - . | lz4 -q -c -BD -B4 > ../out.tar.lz4", "out.tar.lz4"},
        {"lz4_two_frames", "lz4", Content::Tree, HALVES("lz4 -q -c"), "out.tar.x"},
    };
    return table;
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.label << ": " << row.make; }

// ---- the two readers ----

struct Listed {
    std::string name;
    char kind = 'f';  // 'f' file, 'd' directory, 'l' link (symbolic or hard)
    uint64_t size = 0;
    std::string link_to;  // a hard link's target, as bsdtar names it
    bool operator==(const Listed &o) const {
        return name == o.name && kind == o.kind && (kind != 'f' || size == o.size);
    }
};
std::ostream &operator<<(std::ostream &os, const Listed &l) {
    return os << l.kind << " " << l.size << " " << l.name;
}

// The value of "key":"..." in one JSON line (the writer escapes only the quote, the backslash
// and control bytes).
std::string json_string(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    std::string out;
    for (size_t i = at + key.size() + 4; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
            out += line[i];
        } else if (line[++i] == 'u') {
            out += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else {
            out += line[i];
        }
    }
    return out;
}
uint64_t json_number(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + key.size() + 3));
}

std::vector<Listed> parse_quillarch_listing(const std::string &out) {
    std::vector<Listed> list;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = out.substr(start, nl - start);
        Listed l;
        l.name = json_string(line, "name");
        l.size = json_number(line, "size");
        l.kind = json_number(line, "dir") ? 'd' : json_number(line, "link") ? 'l' : 'f';
        list.push_back(l);
    }
    return list;
}

// bsdtar -tv lines: mode, links, owner, group, size, month, day, time or
// year, then the name (with " -> target" or " link to target").
std::vector<Listed> parse_bsdtar_listing(const std::string &out) {
    static const std::regex line_re(R"(^(\S)\S*\s+\d+\s+\S+\s+\S+\s+(\d+)\s+\S+\s+\d+\s+\S+ (.*)$)");
    std::vector<Listed> list;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = out.substr(start, nl - start);
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) {
            ADD_FAILURE() << "bsdtar listing line not understood: " << line;
            continue;
        }
        Listed l;
        const char type = m[1].str()[0];
        l.kind = type == 'd' ? 'd' : (type == 'l' || type == 'h') ? 'l' : 'f';
        l.size = std::stoull(m[2].str());
        l.name = m[3].str();
        // A hard link is shown as "h" when it has no bytes of its own, as
        // a file ("-") when it carries them (cpio).
        const char *cut = type == 'l' ? " -> " : " link to ";
        if (const size_t at = l.name.find(cut); at != std::string::npos) {
            if (type != 'l') l.link_to = l.name.substr(at + std::strlen(cut));
            l.name = l.name.substr(0, at);
        }
        list.push_back(l);
    }
    return list;
}

// One node of an extracted tree.
struct Node {
    char kind;  // 'f', 'd', 'l'
    uint64_t size;
    unsigned mode;  // permission bits of a file
    fx::Bytes data;
    bool operator==(const Node &o) const {
        return kind == o.kind && (kind != 'f' || (size == o.size && mode == o.mode && data == o.data));
    }
};
std::ostream &operator<<(std::ostream &os, const Node &n) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", n.mode);
    return os << n.kind << " " << n.size << " " << mode;
}

void scan(const std::string &root, const std::string &rel, std::map<std::string, Node> &out) {
    DIR *d = opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent *ent = readdir(d)) {
        const std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st{};
        if (::lstat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[r] = {'d', 0, 0, {}};
            scan(root, r, out);
        } else if (S_ISLNK(st.st_mode)) {
            out[r] = {'l', 0, 0, {}};
        } else {
            out[r] = {'f', static_cast<uint64_t>(st.st_size), static_cast<unsigned>(st.st_mode & 0777),
                      fx::read_file(root + "/" + r)};
        }
    }
    closedir(d);
}

// A listed name as a path below the destination: no "./" in front, no "/"
// at the end.
std::string tree_name(std::string n) {
    while (n.rfind("./", 0) == 0) n.erase(0, 2);
    while (!n.empty() && n.back() == '/') n.pop_back();
    return n;
}

bool glob_like(const std::string &message, const std::string &want) {
    // want may hold one "*" standing for a member name.
    const size_t star = want.find('*');
    if (star == std::string::npos) return message == want;
    const std::string head = want.substr(0, star), tail = want.substr(star + 1);
    return message.size() >= head.size() + tail.size() && message.compare(0, head.size(), head) == 0 &&
           message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
}

class Differential : public ::testing::TestWithParam<Row> {
protected:
    fx::TempDir tmp;  // TMPDIR of every quillarch run, empty afterwards
    fx::TempDir work;

    fx::RunResult quillarch(const std::vector<std::string> &args) {
        fx::RunOptions opts;
        opts.env["TMPDIR"] = tmp.path();
        opts.cwd = work.path();
        fx::RunResult r = fx::run_quillarch(args, opts);
        EXPECT_TRUE(fx::list_tree(tmp.path()).empty()) << "files left in TMPDIR";
        return r;
    }
    static fx::ShellResult bsdtar(const std::string &args) {
        return fx::shell("LC_ALL=C.UTF-8 bsdtar " + args);
    }
};

TEST_P(Differential, QuillarchReadsWhatBsdtarReads) {
    const Row &row = GetParam();
    if (!fx::has_tool(row.tool)) GTEST_SKIP() << row.tool << " is not installed";
    if (!fx::has_tool("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    if (std::string(row.tool) == "tar" && fx::shell("tar --version").out.find("GNU tar") == std::string::npos)
        GTEST_SKIP() << "tar is not GNU tar";

    const Src src{work};
    std::string why;
    if (!make_content(row.content, src, &why)) GTEST_SKIP() << why;
    const fx::ShellResult made = fx::shell(row.make, work / "src");
    ASSERT_EQ(made.code, 0) << row.make << "\n" << made.err;
    const std::string archive = work / row.archive;
    ASSERT_TRUE(fx::exists(archive)) << archive;
    const std::string a = fx::sh_quote(archive);
    std::string excluded;
    for (const auto *names : {&row.encrypted, &row.bsdtar_fails})
        for (const std::string &e : *names) excluded += " --exclude " + fx::sh_quote(e);

    // Listing: the same members in the same order, with their kinds and sizes.
    const fx::ShellResult bl = bsdtar("-tvf " + a + " --numeric-owner");
    ASSERT_EQ(bl.code, 0) << bl.err;
    std::vector<Listed> theirs = parse_bsdtar_listing(bl.out);
    ASSERT_FALSE(theirs.empty());
    // A hard link that carries bytes (cpio stores them with a link) is a
    // file to quillarch; when its target was listed empty (cpio's newc form
    // keeps the bytes with the last link only), that target is the link.
    // Pairs of (the name that has the bytes, the name bsdtar extracts them to).
    std::vector<std::pair<std::string, std::string>> carried;
    for (Listed &l : theirs) {
        if (l.link_to.empty() || l.size == 0) continue;
        l.kind = 'f';
        carried.emplace_back(tree_name(l.name), tree_name(l.link_to));
        for (Listed &t : theirs)
            if (t.name == l.link_to && t.kind == 'f' && t.size == 0) t.kind = 'l';
    }
    if (row.error) {
        // Every member is set up for decoding before it is delivered, so
        // even the listing stops at the first member without a decoder.
        for (const char *command : {"list", "cat", "test"}) {
            const fx::RunResult r = quillarch({command, "--no-nested", "-q", archive});
            EXPECT_EQ(r.code, 1) << command;
            std::string msg = r.err;
            if (msg.rfind("quillarch: ", 0) == 0) msg = msg.substr(11);
            while (!msg.empty() && msg.back() == '\n') msg.pop_back();
            EXPECT_TRUE(glob_like(msg, row.error)) << command << ": " << r.err;
        }
        return;
    }
    const fx::RunResult ql = quillarch({"list", "--no-nested", "--json", "-q", archive});
    ASSERT_EQ(ql.code, 0) << ql.err;
    std::vector<Listed> ours = parse_quillarch_listing(ql.out);
    for (const std::string &name : row.quillarch_only) {
        const auto extra = std::find_if(ours.begin(), ours.end(), [&](const Listed &l) { return l.name == name; });
        ASSERT_NE(extra, ours.end()) << name;
        EXPECT_EQ(extra->size, 0u) << name;
        ours.erase(extra);
    }
    EXPECT_EQ(ours, theirs);
    if (row.list_only) return;

    // cat of every member, in archive order: with the sizes equal above,
    // equal bytes mean every member's content is equal.
    // bsdtar also writes the data of directory entries (the file lists of
    // GNU incremental dumps), which quillarch's cat does not stream: those
    // bytes are taken out of its output, member by member, by the listing.
    const fx::ShellResult bc = bsdtar("-xOf " + a + excluded);
    ASSERT_EQ(bc.code, 0) << bc.err;
    fx::Bytes their_cat;
    size_t at = 0;
    for (const Listed &l : theirs) {
        const bool left_out = std::count(row.encrypted.begin(), row.encrypted.end(), l.name) +
                                  std::count(row.bsdtar_fails.begin(), row.bsdtar_fails.end(), l.name) >
                              0;
        if (l.kind == 'l' || left_out) continue;
        if (l.kind == 'f') their_cat += bc.out.substr(at, l.size);
        at += l.size;
    }
    EXPECT_EQ(at, bc.out.size()) << "bsdtar's cat does not follow its listing";
    const fx::RunResult qc = quillarch({"cat", "--no-nested", "-q", archive});
    ASSERT_EQ(qc.code, 0) << qc.err;
    EXPECT_TRUE(qc.out == their_cat) << "cat: " << qc.out.size() << " bytes, bsdtar " << their_cat.size();

    // Extraction: the same files with the same contents and modes, the same
    // directories; links are skipped by quillarch, so bsdtar's are left out.
    const std::string theirs_dir = work / "bsdtar", ours_dir = work / "quillarch";
    ASSERT_EQ(::mkdir(theirs_dir.c_str(), 0755), 0);
    const fx::ShellResult bx = bsdtar("-xpf " + a + " -C " + fx::sh_quote(theirs_dir) + excluded);
    ASSERT_EQ(bx.code, 0) << bx.err;
    const fx::RunResult qx = quillarch({"extract", "--no-nested", archive, ours_dir});
    ASSERT_EQ(qx.code, 0) << qx.err;
    if (!row.encrypted.empty()) {
        EXPECT_NE(qx.err.find(", " + std::to_string(row.encrypted.size()) + " encrypted skipped"), std::string::npos)
            << qx.err;
    }
    std::map<std::string, Node> want, got;
    scan(theirs_dir, "", want);
    scan(ours_dir, "", got);
    for (const auto &[name, target] : carried) want[name] = want[target];
    for (const Listed &l : theirs) {
        if (l.kind == 'l') want.erase(tree_name(l.name));
    }
    for (const std::string &name : row.quillarch_only) {
        EXPECT_EQ(got[name].size, 0u) << name;
        got.erase(name);
    }
    for (const std::string &name : row.bsdtar_fails) {
        ASSERT_EQ(got.count(name), 1u) << name;
        const auto listed = std::find_if(ours.begin(), ours.end(), [&](const Listed &l) { return l.name == name; });
        ASSERT_NE(listed, ours.end());
        EXPECT_EQ(got[name].size, listed->size) << name;
        got.erase(name);
    }
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Tools, Differential, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.label); });

}  // namespace
