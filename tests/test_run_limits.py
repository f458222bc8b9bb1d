"""Children the engine starts when starting the next one fails part-way: out of file
descriptors, or a program that is not there. None may be left running."""

import errno

import pytest

from conftest import PRELOAD, run_child

# In a fresh interpreter, so the lowered descriptor limit and the check for children concern
# nothing else. render_all runs A (sleeps) and B at once; B's progress line calls back here,
# where every free descriptor but `free` is taken, then B ends and C, started in its place,
# finds `free` plus the two B gave back. A is still running when C's start fails.
SCRIPT = """
import os, resource
from montavo import _engine

free, here = {free!r}, {here!r}
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
highest = max(int(n) for n in os.listdir("/proc/self/fd"))
resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 32, hard))
held, called = [], []
go = os.path.join(here, "go")


def fill(_seconds):
    if called:
        return
    called.append(1)
    if free is not None:
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        for _ in range(free - 2):
            os.close(held.pop())
    os.mkdir(go)


a = ["sleep", "30"]
b = ["sh", "-c", f"echo out_time_us=1; until [ -d '{{go}}' ]; do sleep 0.01; done"]
c = ["sleep", "30"] if free is not None else [os.path.join(here, "no-such-program")]
try:
    _engine.render_all([a, b, c], 2, fill)
except OSError as e:
    error = e.errno
else:
    error = None
for fd in held:
    os.close(fd)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
try:
    # One running, or ended but never reaped (which this call reaps, so it is named here).
    pid, _ = os.waitpid(-1, os.WNOHANG)
    left = [pid] if pid else open(f"/proc/self/task/{{os.getpid()}}/children").read().split()
except ChildProcessError:
    left = []
print(bool(called), error, left)
"""


@pytest.mark.parametrize(
    "free,errno_name",
    [(2, "EMFILE"),  # the second pipe, made before the start
     (4, "EMFILE"),  # the start's /dev/null
     (5, "EMFILE"),  # the start's pipe for an exec failure
     (None, "ENOENT")],  # the program cannot be started
)  # fmt: skip
def test_a_start_failing_part_way_leaves_no_child_running(tmp_path, free, errno_name):
    if PRELOAD and free is not None:
        # UBSan's type check probes the thrown error's memory through a pipe of its own: with no
        # descriptor free it reports every such error as a fault (seen: "invalid vptr" on the
        # system_error the engine throws), so these cases run in the plain build only.
        pytest.skip("the sanitizers' runtime needs free file descriptors for its own checks")
    done = run_child(SCRIPT.format(free=free, here=str(tmp_path)), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", str(getattr(errno, errno_name)), "[]"], done.stdout
