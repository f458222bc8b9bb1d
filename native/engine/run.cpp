#include "run.hpp"

#include "refs.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace montavo::engine {

namespace {

constexpr std::size_t kErrKeep = 64 * 1024;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end.fd = p[0];
    write_end.fd = p[1];
}

// The GIL, let go of for the waits and taken back for signals and callbacks.
class Released {
  public:
    Released() : state_(PyEval_SaveThread()) {}
    ~Released() {
        if (state_) PyEval_RestoreThread(state_);
    }
    void take() {
        PyEval_RestoreThread(state_);
        state_ = nullptr;
    }
    void give() { state_ = PyEval_SaveThread(); }

  private:
    PyThreadState* state_;
};

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 255;
}

// Stops the child's whole group: politely, then for good. Never throws.
int stop_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    int raw = 0;
    for (int i = 0; i < 40; ++i) {
        pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            ::kill(-pid, SIGKILL); // anything the child left in its group
            return decode_status(raw);
        }
        ::usleep(50 * 1000);
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return decode_status(raw);
}

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so Ctrl-C reaches us alone and we decide how the child ends; the
    // signals the interpreter changed go back to their defaults, as subprocess does.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGXFSZ})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    return pid;
}

} // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw std::domain_error("no program to run");
    Fd out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    const pid_t pid = spawn(argv, out_w.fd, err_w.fd);
    out_w.reset();
    err_w.reset();

    using clock = std::chrono::steady_clock;
    // Elapsed time is compared in seconds as a double: a huge or infinite limit converted to
    // the clock's 64-bit ticks would overflow and put the deadline in the past.
    const auto started = clock::now();
    ChildResult result;
    std::string pending; // a line of standard output not yet ended
    std::vector<std::string> lines;
    Released gil;
    char buf[16384];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        int ready = ::poll(fds, static_cast<nfds_t>(n), 100);
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; k < n && ready > 0; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            const bool is_out = fds[k].fd == out_r.fd;
            if (got <= 0) {
                (is_out ? out_r : err_r).reset();
                continue;
            }
            if (is_out && options.on_line) {
                pending.append(buf, static_cast<std::size_t>(got));
                std::size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    lines.push_back(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            } else if (is_out) {
                result.out.append(buf, static_cast<std::size_t>(got));
            } else {
                result.err.append(buf, static_cast<std::size_t>(got));
                if (result.err.size() > 2 * kErrKeep)
                    result.err.erase(0, result.err.size() - kErrKeep);
            }
        }
        // Back under the GIL for a moment: deliver signals and the lines read so far.
        gil.take();
        if (PyErr_CheckSignals() < 0) {
            stop_group(pid);
            raise();
        }
        try {
            for (const std::string& line : lines)
                options.on_line(line);
        } catch (...) {
            stop_group(pid);
            throw;
        }
        lines.clear();
        gil.give();
        if (options.timeout > 0 &&
            std::chrono::duration<double>(clock::now() - started).count() > options.timeout) {
            result.timed_out = true;
            result.status = stop_group(pid);
            return result;
        }
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(raw);
    if (result.err.size() > kErrKeep) result.err.erase(0, result.err.size() - kErrKeep);
    return result;
}

} // namespace montavo::engine
