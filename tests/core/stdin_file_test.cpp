// Standard input as a walkable file: the spool is unnamed from the start, and
// messages that mention its /proc name show "-" instead.
#include "core/core.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

TEST(StdinFile, MessagesShowDashForTheSpoolName) {
    StdinFile f;
    snprintf(f.path, sizeof f.path, "/proc/self/fd/7");
    struct Case {
        std::string message, shown;
    } cases[] = {
        {"open /proc/self/fd/7: Permission denied", "open -: Permission denied"},
        {"no zip end-of-central-directory in /proc/self/fd/7; /proc/self/fd/7 again",
         "no zip end-of-central-directory in -; - again"},
        {"corrupt zip entry a.txt (method 8)", "corrupt zip entry a.txt (method 8)"},
        {"/proc/self/fd/7", "-"},
    };
    for (const Case &c : cases) {
        set_err("%s", c.message.c_str());
        stdin_file_name_in_error(f);
        EXPECT_EQ(std::string(quillarch_last_error()), c.shown);
    }
    // A message cut at 511 bytes keeps its cut end.
    const std::string tail(600, 'x');
    set_err("open /proc/self/fd/7: %s", tail.c_str());
    stdin_file_name_in_error(f);
    EXPECT_EQ(std::string(quillarch_last_error()), "open -: " + tail.substr(0, 511 - 22));
}

// Entries of dir other than "." and "..".
int entries_in(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
        closedir(d);
    }
    return n;
}

TEST(StdinFile, SpoolHasNoNameInTmpdir) {
    char dir[] = "/tmp/quillarch-stdin-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fx::ScopedEnv env;
    env.set("TMPDIR", dir);

    // Standard input from a pipe holding a few bytes.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "hello", 5), 5);
    close(p[1]);
    const int saved_in = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    {
        StdinFile f;
        ASSERT_EQ(stdin_file_open(&f), 0) << quillarch_last_error();
        struct stat st;
        ASSERT_EQ(stat(f.path, &st), 0);
        EXPECT_EQ(st.st_size, 5);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(entries_in(dir), 0) << "the spool has a name while it is in use";
    }
    dup2(saved_in, 0);
    close(saved_in);
    EXPECT_EQ(rmdir(dir), 0);
}

}  // namespace
