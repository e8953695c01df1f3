// Pipelined extraction against the serial path: the same archives (plain tar
// and gzip-compressed), good and failing, extracted with one thread and with
// a writer pool must leave the same tree (names, kinds, permissions, bytes)
// and end with the same status and message.
#include "ops/ops.h"
#include "support/fixtures.h"
#include "support/tar_blocks.h"
#include "support/test_labels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

fx::Bytes bytes_of(const std::string &s) { return s; }

fx::Bytes filler(size_t n, unsigned seed) {
    fx::Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return b;
}

// Everything below dir: relative name, kind, permissions and, for files, the bytes.
std::vector<std::string> snapshot(const std::string &dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto &p : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        EXPECT_EQ(::lstat(p.path().c_str(), &st), 0);
        std::string line = fs::relative(p.path(), dir).string();
        char meta[32];
        snprintf(meta, sizeof meta, " %o", static_cast<unsigned>(st.st_mode & 07777));
        line += S_ISDIR(st.st_mode) ? " dir" : S_ISREG(st.st_mode) ? " file" : " other";
        line += meta;
        if (S_ISREG(st.st_mode)) {
            fx::Bytes b = fx::read_file(p.path());
            line += " " + std::to_string(b.size()) + " " + std::to_string(std::hash<std::string>()(b));
        }
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Outcome {
    int rc;
    std::string msg;  // with the destination's own path taken out
    std::vector<std::string> tree;
};

// prepare puts what the destination holds before the extraction.
Outcome run(const std::string &archive, int threads, const Limits *base,
            const std::function<void(const std::string &)> &prepare) {
    fx::TempDir t;
    const std::string dest = t / "out";
    fs::create_directories(dest);
    if (prepare) prepare(dest);
    Limits l;
    if (base) l = *base;
    else quillarch_limits_default(&l);
    l.threads = threads;
    l.nested = 0;
    Outcome o;
    o.rc = quillarch_extract(archive.c_str(), dest.c_str(), &l, nullptr);
    o.msg = o.rc ? quillarch_last_error() : "";
    for (size_t at; (at = o.msg.find(dest)) != std::string::npos;) o.msg.replace(at, dest.size(), "DEST");
    o.tree = snapshot(dest);
    return o;
}

struct Case {
    const char *name;
    fx::Bytes tar;
    std::function<void(const std::string &)> prepare;
    bool fails;
    std::function<fx::Bytes(const fx::Bytes &)> corrupt_gz;  // applied to the .tar.gz only
    uint64_t max_entry = 0;
};

std::vector<fx::TarMember> many_files(const std::string &dir, int n, unsigned seed) {
    std::vector<fx::TarMember> m;
    m.emplace_back(dir + "/", fx::Bytes{}, '5', 0755);
    for (int i = 0; i < n; ++i)
        m.emplace_back(dir + "/f" + std::to_string(i), filler(static_cast<size_t>((i * 977 + seed) % 9000), seed + i),
                       '0', i % 3 ? 0644 : 0600);
    return m;
}

std::vector<fx::TarMember> operator+(std::vector<fx::TarMember> a, const std::vector<fx::TarMember> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Case> cases() {
    std::vector<Case> c;
    // Many small files (more than the pool holds at once), large files that
    // stream in pieces, an empty file, a name given twice, deep directories.
    auto good = many_files("a", 400, 1) + many_files("b/c/d", 50, 2) +
                std::vector<fx::TarMember>{{"big1", filler(3 * 1048576 + 17, 3), '0', 0755},
                                           {"b/exact", filler(1048576, 4)},
                                           {"empty", {}},
                                           {"a/f7", bytes_of("second copy wins\n")},
                                           {"deep/1/2/3/4/5/x", bytes_of("x\n"), '0', 0640},
                                           {"link", {}, '2', 0777, "a/f1"}};
    c.push_back({"good", fx::tar(good), nullptr, false, nullptr});
    // A refused name in the middle: what came before stays, nothing after.
    c.push_back({"refused", fx::tar(many_files("a", 120, 5) + std::vector<fx::TarMember>{{"../evil", bytes_of("e")}} +
                                    many_files("later/dir", 20, 6)),
                 nullptr, true, nullptr});
    // A file, then a member that needs it to be a directory.
    c.push_back({"file in the way", fx::tar(many_files("a", 80, 7) + std::vector<fx::TarMember>{{"x", bytes_of("file")}} +
                                            many_files("b", 30, 8) + std::vector<fx::TarMember>{{"x/y", bytes_of("y")}} +
                                            many_files("late/dir", 20, 9)),
                 nullptr, true, nullptr});
    // The same, the file's name spelled another way.
    c.push_back({"file in the way, other spelling",
                 fx::tar(many_files("a", 40, 23) + std::vector<fx::TarMember>{{"./p//q", bytes_of("file")}} +
                         many_files("b", 10, 24) + std::vector<fx::TarMember>{{"p/q/r", bytes_of("r")}}),
                 nullptr, true, nullptr});
    // A directory where a file is to go: the failure comes from a writer,
    // after later members (and their directories) were already read.
    c.push_back({"directory in the way",
                 fx::tar(many_files("a", 150, 10) + std::vector<fx::TarMember>{{"blocked", filler(5000, 11)}} +
                         many_files("later/one/two", 60, 12) + many_files("a", 30, 13)),
                 [](const std::string &d) {
                     fs::create_directories(d + "/blocked/inside");
                 },
                 true, nullptr});
    // The archive ends inside a member: that member is written short, then
    // the walk fails.
    {
        fx::Bytes t = fx::tar(many_files("a", 60, 14) + std::vector<fx::TarMember>{{"cut", filler(200000, 15)}});
        t.resize(t.size() - 1024 - 100000);
        c.push_back({"truncated", t, nullptr, true, nullptr});
    }
    // A later header with a broken checksum.
    {
        const auto first = many_files("a", 90, 16);
        fx::Bytes t = fx::tar(first + many_files("z", 5, 17));
        const size_t at = fx::tar(first).size() - 1024;  // the header of the first "z" member
        t[at + 148] = '7';                               // its checksum field
        c.push_back({"bad header", t, nullptr, true, nullptr});
    }
    // The compressed stream goes bad part-way.
    c.push_back({"corrupt stream", fx::tar(many_files("a", 300, 18) + std::vector<fx::TarMember>{{"big", filler(2500000, 19)}}),
                 nullptr, true, [](const fx::Bytes &gz) {
                     fx::Bytes b = gz;
                     for (size_t i = b.size() * 2 / 3; i < b.size() * 2 / 3 + 64; ++i) b[i] ^= 0xa5;
                     return b;
                 }});
    // The bomb guard trips inside a large member.
    c.push_back({"entry limit", fx::tar(many_files("a", 50, 20) + std::vector<fx::TarMember>{{"huge", filler(3000000, 21)}} +
                                        many_files("after", 10, 22)),
                 nullptr, true, nullptr, 2000000});
    return c;
}

THREADED_TEST(ExtractConcurrentPipeline, SameTreeAndMessageAsSerial) {
    fx::TempDir t;
    for (const Case &c : cases()) {
        for (int gz : {0, 1}) {
            fx::Bytes data = gz ? fx::gzip(c.tar) : c.tar;
            if (gz && c.corrupt_gz) data = c.corrupt_gz(data);
            if (!gz && c.corrupt_gz) continue;
            const std::string path = t.write(std::string(gz ? "case.tar.gz" : "case.tar"), data);
            Limits l;
            quillarch_limits_default(&l);
            if (c.max_entry) l.max_entry = c.max_entry;
            const Outcome serial = run(path, 1, &l, c.prepare);
            for (int threads : {2, 5}) {
                const Outcome piped = run(path, threads, &l, c.prepare);
                const std::string what = std::string(c.name) + (gz ? " (gz)" : "") + ", threads " + std::to_string(threads);
                EXPECT_EQ(piped.rc, serial.rc) << what;
                EXPECT_EQ(piped.msg, serial.msg) << what;
                EXPECT_EQ(piped.tree, serial.tree) << what;
            }
            EXPECT_EQ(serial.rc != 0, c.fails) << c.name << ": " << serial.msg;
            EXPECT_FALSE(serial.tree.empty()) << c.name;
        }
    }
}

}  // namespace
