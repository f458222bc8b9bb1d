#include "run.hpp"

#include "refs.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace montavo::engine {

namespace {

constexpr std::size_t kErrKeep = 64 * 1024;

// The last `keep` bytes of standard error, from the start of a line: a line cut in two would
// begin with the end of whatever it named.
void keep_tail(std::string& err, std::size_t keep) {
    if (err.size() <= keep) return;
    std::size_t cut = err.size() - keep;
    if (err[cut - 1] != '\n') {
        const std::size_t line = err.find('\n', cut);
        if (line != std::string::npos) cut = line + 1;
    }
    err.erase(0, cut);
}

// ffmpeg names each component that logs by its address as well, "[h264 @ 0x55d4c0ffee00]":
// nothing a reader can use, and where the process's memory lies. The name stays.
void drop_addresses(std::string& err) {
    static constexpr std::string_view kAt = " @ 0x";
    std::string out;
    out.reserve(err.size());
    std::size_t from = 0;
    for (std::size_t at; (at = err.find(kAt, from)) != std::string::npos;) {
        std::size_t end = at + kAt.size();
        while (end < err.size() && std::isxdigit(static_cast<unsigned char>(err[end])))
            ++end;
        const bool address = end > at + kAt.size() && end < err.size() && err[end] == ']';
        out.append(err, from, (address ? at : end) - from);
        from = end;
    }
    out.append(err, from, std::string::npos);
    err = std::move(out);
}

// Standard error as every caller sees it, and so every message made from it.
void finish_err(std::string& err) {
    keep_tail(err, kErrKeep);
    drop_addresses(err);
}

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

// A started child, owned until it is reaped: whatever way out of a run throws (a pipe or the
// next start failing, a signal, a callback raising), its group is stopped, never left running.
struct Child {
    pid_t pid = -1;
    Child() = default;
    explicit Child(pid_t p) : pid(p) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    int stop() { return pid > 0 ? stop_group(std::exchange(pid, -1)) : 0; }
    // For a child whose pipes are closed: it has ended, or is about to.
    int wait() {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return decode_status(raw);
    }
};

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, int niceness = 0) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Made before the fork: between fork and exec only async-signal-safe calls are allowed.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
    int report[2]; // the child's exec failure, as its errno; closed by a successful exec
    if (::pipe2(report, O_CLOEXEC) < 0) {
        const int e = errno;
        ::close(null_fd);
        throw std::system_error(e, std::generic_category(), "pipe");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child dies with the thread that started it (which waits for it), so a render
        // never outlives a process killed outright; the kernel sends the signal even then.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // A group of its own, so Ctrl-C reaches us alone and we decide how the child ends;
        // the signals the interpreter changed go back to their defaults, as subprocess does.
        ::setpgid(0, 0);
        if (niceness) [[maybe_unused]]
            int n = ::nice(niceness);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGXFSZ})
            ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            const int e = errno;
            [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execvp(args[0], args.data());
        const int e = errno;
        [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    const int fork_errno = errno;
    ::close(null_fd);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        throw std::system_error(fork_errno, std::generic_category(), argv[0]);
    }
    int child_errno = 0;
    ssize_t got;
    while ((got = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(child_errno, std::generic_category(), argv[0]);
    }
    return pid;
}

} // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw std::domain_error("no program to run");
    Fd out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    Child child(spawn(argv, out_w.fd, err_w.fd));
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
                if (result.err.size() > 2 * kErrKeep) keep_tail(result.err, kErrKeep);
            }
        }
        // Back under the GIL for a moment: deliver signals and the lines read so far.
        gil.take();
        if (PyErr_CheckSignals() < 0) raise(); // the child is stopped on the way out
        if (options.on_tick) options.on_tick();
        for (const std::string& line : lines)
            options.on_line(line);
        lines.clear();
        gil.give();
        if (options.timeout > 0 &&
            std::chrono::duration<double>(clock::now() - started).count() > options.timeout) {
            result.timed_out = true;
            result.status = child.stop();
            finish_err(result.err);
            return result;
        }
    }
    result.status = child.wait();
    finish_err(result.err);
    return result;
}

namespace {

// One of several children run at once.
struct Running {
    std::size_t index = 0;
    Fd out, err;
    Child child; // after the pipes, so stopped before they close
    std::string pending;
    ChildResult result;
};

void read_into(Running& c, bool from_out, std::vector<std::pair<std::size_t, std::string>>& lines) {
    char buf[16384];
    Fd& fd = from_out ? c.out : c.err;
    ssize_t got = ::read(fd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
        fd.reset();
        return;
    }
    if (from_out) {
        c.pending.append(buf, static_cast<std::size_t>(got));
        std::size_t nl;
        while ((nl = c.pending.find('\n')) != std::string::npos) {
            lines.emplace_back(c.index, c.pending.substr(0, nl));
            c.pending.erase(0, nl + 1);
        }
    } else {
        c.result.err.append(buf, static_cast<std::size_t>(got));
        if (c.result.err.size() > 2 * kErrKeep) keep_tail(c.result.err, kErrKeep);
    }
}

} // namespace

ManyResult run_children(const std::vector<std::vector<std::string>>& argvs, std::size_t at_once,
                        const std::function<void(std::size_t, const std::string&)>& on_line,
                        int niceness) {
    ManyResult many;
    // Released before `running` is made, so children a throw from the waits leaves are stopped
    // before the GIL is taken back, other threads running meanwhile.
    Released gil;
    std::vector<std::unique_ptr<Running>> running;
    std::size_t next = 0;
    auto stop_all = [&] {
        for (auto& c : running)
            c->child.stop();
        running.clear();
    };
    while (next < argvs.size() || !running.empty()) {
        // Start what may run now; a failure already seen starts nothing more.
        while (!many.failed && running.size() < std::max<std::size_t>(at_once, 1) &&
               next < argvs.size()) {
            auto c = std::make_unique<Running>();
            c->index = next;
            Fd out_w, err_w;
            // A failure here (no descriptors left, say) stops those already running as it leaves.
            make_pipe(c->out, out_w);
            make_pipe(c->err, err_w);
            c->child.pid = spawn(argvs[next], out_w.fd, err_w.fd, niceness);
            ++next;
            running.push_back(std::move(c));
        }
        if (running.empty()) break;
        std::vector<pollfd> fds;
        std::vector<std::pair<Running*, bool>> whose;
        for (auto& c : running) {
            if (c->out.fd >= 0)
                fds.push_back({c->out.fd, POLLIN, 0}), whose.emplace_back(c.get(), true);
            if (c->err.fd >= 0)
                fds.push_back({c->err.fd, POLLIN, 0}), whose.emplace_back(c.get(), false);
        }
        std::vector<std::pair<std::size_t, std::string>> lines;
        if (!fds.empty()) {
            int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), 100);
            for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k)
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
                    read_into(*whose[k].first, whose[k].second, lines);
        }
        // A child whose pipes are closed has ended: reaped, and judged.
        for (auto it = running.begin(); it != running.end();) {
            Running& c = **it;
            if (c.out.fd >= 0 || c.err.fd >= 0) {
                ++it;
                continue;
            }
            c.result.status = c.child.wait();
            finish_err(c.result.err);
            if (c.result.status != 0 && !many.failed) {
                many.failed = true;
                many.index = c.index;
                many.result = std::move(c.result);
            }
            it = running.erase(it);
        }
        gil.take();
        if (PyErr_CheckSignals() < 0) raise(); // the children are stopped on the way out
        for (const auto& [index, line] : lines)
            on_line(index, line);
        // One failure ends the others: their work would be thrown away.
        if (many.failed) stop_all();
        gil.give();
    }
    return many;
}

} // namespace montavo::engine
