// Child processes for the engine: started without a shell in a process group of their own,
// waited for with the GIL released, stopped when the interpreter has a signal to deliver.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <string>
#include <vector>

namespace montavo::engine {

struct ChildResult {
    int status = 0; // exit status, or 128 + signal
    bool timed_out = false;
    std::string out; // standard output (empty when it went to on_line)
    std::string err; // the last part of standard error
};

struct ChildOptions {
    double timeout = 0; // seconds; 0: none
    // Called with the GIL held for each line of standard output, instead of collecting it.
    std::function<void(const std::string&)> on_line;
    // Called with the GIL held at every wake-up (ten times a second at least); what it throws
    // stops the child. Signals reach only the main thread: this is how another one stops it.
    std::function<void()> on_tick;
};

// Runs argv to its end. Requires the GIL; releases it while waiting. Throws std::system_error
// when the program cannot be started, and the "error set" exception when a signal handler
// raised (Ctrl-C): the child's whole group is then stopped and reaped first.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options);

// Runs each argv, at most `at_once` at a time, from this one thread, with `on_line(index, line)`
// called under the GIL for each line of a child's standard output. The first child to fail
// (its index and result) stops the others and starts no more; a signal the interpreter has to
// deliver stops them all and raises, as run_child does. Each runs at `niceness` (see nice(2)).
struct ManyResult {
    bool failed = false;
    std::size_t index = 0;
    ChildResult result;
};
ManyResult run_children(const std::vector<std::vector<std::string>>& argvs, std::size_t at_once,
                        const std::function<void(std::size_t, const std::string&)>& on_line,
                        int niceness = 0);

} // namespace montavo::engine
