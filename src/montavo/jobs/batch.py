"""``montavo batch``: every job of a file on this machine, N at a time, with no broker."""

from __future__ import annotations

import contextlib
import os
import signal
import threading
from collections.abc import Callable, Iterable
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from pathlib import Path
from typing import Any

from ..storage import Store, is_remote
from . import cores
from .model import as_job
from .runner import is_done, run_isolated, stops_handled
from .trust import Trust


def default_jobs() -> int:
    """Jobs at once: libx264 already spreads one encode over several threads and gains little
    past about four, so a job per four cores keeps the cores busy without thrashing."""
    cores = os.process_cpu_count() or 1
    return max(1, cores // 4)


Event = Callable[[str, dict, Any], None]  # (what, job, detail): start, progress, done, failed


def run_batch(
    jobs: Iterable[dict],
    out_root: str | os.PathLike[str],
    *,
    jobs_at_once: int | None = None,
    time_limit: float | None = None,
    on_event: Event | None = None,
    trust: Trust | None = None,
) -> dict[str, list[str]]:
    """Runs every job not yet done, each in a child process, ``jobs_at_once`` at a time, each
    within ``trust``.
    Returns the ids by outcome: ``done``, ``skipped``, ``failed``. A Ctrl-C stops the running
    jobs (their partial files removed) and re-raises; a later run goes on where it stopped."""
    jobs = [as_job(j) for j in jobs]  # every job checked before any runs
    n = jobs_at_once or default_jobs()
    if is_remote(out_root):
        Store.parse(out_root)  # refused before any job starts
    else:
        Path(out_root).mkdir(parents=True, exist_ok=True)
    outcome: dict[str, list[str]] = {"done": [], "skipped": [], "failed": []}
    errors: dict[str, str] = {}
    lock = threading.Lock()

    def tell(what: str, job: dict, detail: Any = None) -> None:
        if on_event is not None:
            with lock:
                on_event(what, job, detail)

    todo = []
    for job in jobs:
        if is_done(job, out_root):
            outcome["skipped"].append(job["id"])
            tell("skipped", job)
        else:
            todo.append(job)

    def one(job: dict) -> None:
        tell("start", job)
        try:
            run_isolated(job, out_root, lambda p: tell("progress", job, p), time_limit=time_limit,
                         trust=trust)  # fmt: skip
        except Exception as exc:
            errors[job["id"]] = str(exc)
            outcome["failed"].append(job["id"])
            tell("failed", job, exc)
            return
        outcome["done"].append(job["id"])
        tell("done", job)

    # Jobs side by side split the machine's cores: each job's child sizes its render by its
    # share, set before the first starts.
    with cores.shared(min(n, len(todo))):
        pool = ThreadPoolExecutor(max_workers=n, thread_name_prefix="montavo-job")
        futures: set[Future] = {pool.submit(one, job) for job in todo}
        try:
            while futures:
                finished, futures = wait(futures, timeout=0.5, return_when=FIRST_COMPLETED)
                for f in finished:
                    f.result()
        except BaseException:
            for f in futures:
                f.cancel()
            # A second Ctrl-C must not cut the stop short: each child is given its time to remove
            # its working files, and is killed past it.
            with stops_handled():
                interrupt_children()
                pool.shutdown(wait=True, cancel_futures=True)
            raise
        pool.shutdown(wait=True)
    outcome["errors"] = [f"{i}: {errors[i]}" for i in outcome["failed"]]
    return outcome


def interrupt_children() -> None:
    """Asks every job child of this process to stop; each stops once, however often asked."""
    import multiprocessing

    for child in multiprocessing.active_children():
        with contextlib.suppress(ProcessLookupError):
            os.kill(child.pid, signal.SIGTERM)
