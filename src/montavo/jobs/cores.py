"""The cores a job may use: this process's CPUs, or fewer when ``$MONTAVO_CORES`` says so. A
worker of several processes sets it to each one's share, so jobs running side by side on one
machine split its cores instead of each sizing its render by all of them."""

from __future__ import annotations

import os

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
