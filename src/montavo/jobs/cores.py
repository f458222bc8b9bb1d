"""The cores a job may use: this process's CPUs, or fewer when ``$MONTAVO_CORES`` says so. A
worker of several processes sets it to each one's share, so jobs running side by side on one
machine split its cores instead of each sizing its render by all of them."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator

VARIABLE = "MONTAVO_CORES"


def cores_here() -> int:
    """This process's CPUs, at most ``$MONTAVO_CORES`` when that is a whole number above 0."""
    cores = len(os.sched_getaffinity(0))
    given = os.environ.get(VARIABLE, "").strip()
    if given.isdigit() and int(given) > 0:
        return min(cores, int(given))
    return cores


def share(processes: int) -> int:
    """Each of ``processes`` jobs' part of the cores here, at least one."""
    return max(1, cores_here() // max(1, processes))


@contextlib.contextmanager
def shared(jobs: int) -> Iterator[None]:
    """``$MONTAVO_CORES`` set to each of ``jobs`` jobs' share while they are started from this
    process (each job's child reads it), and as it was afterwards."""
    was = os.environ.get(VARIABLE)
    os.environ[VARIABLE] = str(share(jobs))
    try:
        yield
    finally:
        if was is None:
            os.environ.pop(VARIABLE, None)
        else:
            os.environ[VARIABLE] = was
