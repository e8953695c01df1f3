// Pseudo-terminal runner for the tests of terminal-only output.
#include "support/pty_run.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace fx {

// Runs a program on a pseudo-terminal and turns terminal bytes into visible lines. run_on_pty
// forks the child onto the slave side, drains the master and the optional error pipe in one poll
// loop until both have ended, and only then reaps the child for its exit code. rendered_lines
// works on bytes alone, so it suits the terminal string of a result.
PtyResult run_on_pty(const std::string &program, const std::vector<std::string> &args,
                     const PtyOptions &opts) {
    int err_p[2] = {-1, -1};
    if (opts.stderr_on_pipe && pipe(err_p) != 0) throw std::runtime_error("pipe");
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(opts.columns);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        if (opts.stderr_on_pipe) {
            dup2(err_p[1], 2);
            close(err_p[0]);
            close(err_p[1]);
        }
        for (const auto &[k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the error pipe would never report its end.
    if (opts.stderr_on_pipe) close(err_p[1]);
    if (opts.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opts.pause_ms));

    PtyResult r;
    // poll skips a descriptor of -1, so the second slot stays idle without a pipe and the loop
    // waits for the master alone.
    pollfd fds[2] = {{master, POLLIN, 0}, {opts.stderr_on_pipe ? err_p[0] : -1, POLLIN, 0}};
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {  // EIO on the master once the last slave descriptor is closed
                close(fds[i].fd);
                fds[i].fd = -1;
            } else {
                (i == 0 ? r.terminal : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::vector<std::string> rendered_lines(const std::string &t) {
    std::vector<std::string> lines;
    std::string cur;
    // Next write position in cur, never past its end; it falls behind the end only after a
    // carriage return.
    size_t col = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\r') {
            // cur is kept, so "\r\n" still ends the line with its text intact.
            col = 0;
        } else if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
            col = 0;
        } else if (c == '\033' && i + 2 < t.size() && t[i + 1] == '[' && t[i + 2] == 'K') {
            // Cuts what an earlier, longer text left behind: "abcdef", "\r", "xy" and the erase
            // leave "xy", where without the erase "xycdef" would show.
            cur.resize(col);
            // The loop's own increment passes the third byte of the sequence.
            i += 2;
        } else {
            if (col < cur.size())
                cur[col] = c;
            else
                cur.push_back(c);
            ++col;
        }
    }
    // An unfinished last line is kept, while a final newline adds no empty one.
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

}  // namespace fx
