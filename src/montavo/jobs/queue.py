"""The job queue: Dramatiq with a Redis broker. ``submit`` enqueues jobs, ``work`` runs
workers that take them, ``status`` reads each job's state, kept in Redis.

A worker heartbeats every ``POLL_MS`` (its delay-queue consumer polls that often even while a
job runs); a worker not heard from for ``HEARTBEAT_MS`` counts as dead and every fetch runs the
maintenance that puts a dead worker's unfinished jobs back on the queue, so a killed worker's
job is taken again within about ``REQUEUE_BOUND`` seconds when another worker is free. The short
poll also lets a worker that finished a job take the next at once.
"""

from __future__ import annotations

import contextlib
import json
import logging
import multiprocessing
import os
import signal
import socket
import threading
import time
import urllib.parse
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

from ..errors import RecapError
from .model import as_job
from .runner import (
    JobBusy,
    _die_with_parent,
    blocking_stops,
    run_isolated,
    stops_handled,
    take_stops,
    transient,
)

QUEUE = "montavo"
ACTOR = "montavo_job"
HEARTBEAT_MS = 15_000
POLL_MS = 100
REQUEUE_BOUND = (HEARTBEAT_MS + 2_000) / 1000  # seconds: two polls and the job's start, with room
MAX_RETRIES = 3
MIN_BACKOFF_MS, MAX_BACKOFF_MS = 2_000, 60_000
DEFAULT_TIME_LIMIT = 3600.0
_STATUS = "montavo:job:"
_IDS = "montavo:jobs"
FINAL_STATES = ("done", "failed")
log = logging.getLogger("montavo.worker")


class BrokerError(RecapError):
    """The broker cannot be reached or its URL cannot be read."""


class JobInterrupted(RecapError):
    """The worker was stopped while the job ran; it goes back on the queue."""


class JobFailed(RecapError):
    """The job failed for good and its status says why: Dramatiq gives its message up as an
    expected end (``throws``), with no traceback logged and no retry."""


def shown(url: str) -> str:
    """The broker's URL as it may be shown: never its password."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or "localhost"
    if ":" in host:
        host = f"[{host}]"
    try:
        port = parts.port or 6379
    except ValueError:
        port = "?"
    return f"{parts.scheme}://{host}:{port}{parts.path}"


def _check_url(url: str) -> None:
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("redis", "rediss"):
        raise BrokerError(f"the broker must be a redis:// or rediss:// URL, not {shown(url)}")
    try:
        parts.port  # noqa: B018
    except ValueError:
        raise BrokerError(f"the broker URL has a port that is not a number: {shown(url)}") from None


def broker(url: str) -> Any:
    """A Redis broker for ``url``, checked to answer, with montavo's actor declared on it."""
    import dramatiq
    import redis
    from dramatiq.brokers.redis import MAINTENANCE_SCALE, RedisBroker
    from dramatiq.middleware import CurrentMessage

    _check_url(url)
    b = RedisBroker(
        url=url,
        heartbeat_timeout=HEARTBEAT_MS,
        maintenance_chance=MAINTENANCE_SCALE,  # every fetch: the requeue bound is then firm
        socket_connect_timeout=5,
        socket_timeout=30,
    )
    b.add_middleware(CurrentMessage())
    # RedisBroker.close leaves the client's connections open, for the collector to find.
    b.close = b.client.connection_pool.disconnect
    try:
        b.client.ping()
    except (redis.RedisError, OSError) as exc:
        reason = str(exc).split(". ")[0].replace(url, shown(url))
        raise BrokerError(f"cannot reach the broker at {shown(url)}: {reason}") from None
    dramatiq.actor(
        _job_actor,
        actor_name=ACTOR,
        queue_name=QUEUE,
        broker=b,
        max_retries=MAX_RETRIES,
        min_backoff=MIN_BACKOFF_MS,
        max_backoff=MAX_BACKOFF_MS,
        retry_when=_retry_when,
        throws=(JobFailed,),
        time_limit=7 * 86_400_000,  # the job's own limit, in run_isolated, kills its children
    )
    return b


def _retry_when(retries: int, exc: BaseException) -> bool:
    from dramatiq import Retry

    # The actor asks first, of the job's own error, and raises Retry when the answer is yes.
    again = isinstance(exc, Retry | JobInterrupted) or transient(exc)
    return retries < MAX_RETRIES and again


# The status store


class Status:
    """Each job's state in a Redis hash; kept until deleted, so a failed job stays visible."""

    def __init__(self, client: Any) -> None:
        self.client = client

    def set(self, job_id: str, **fields: Any) -> None:
        fields["updated"] = time.time()
        data = {k: json.dumps(v) for k, v in fields.items()}
        pipe = self.client.pipeline()
        pipe.sadd(_IDS, job_id)
        pipe.hset(_STATUS + job_id, mapping=data)
        pipe.execute()

    def get(self, job_id: str) -> dict | None:
        raw = self.client.hgetall(_STATUS + job_id)
        if not raw:
            return None
        return {"id": job_id} | {k.decode(): json.loads(v) for k, v in raw.items()}

    def ids(self) -> list[str]:
        return sorted(i.decode() for i in self.client.smembers(_IDS))


_worker: dict[str, Any] = {}  # set in each worker process: out_root, time_limit, status


def _job_actor(job: dict) -> None:
    from dramatiq import Retry
    from dramatiq.middleware import CurrentMessage

    message = CurrentMessage.get_current_message()
    retries = message.options.get("retries", 0) if message is not None else 0
    status: Status = _worker["status"]
    who = f"{socket.gethostname()}:{os.getpid()}"
    status.set(job["id"], state="running", stage=None, fraction=0.0, seconds_left=None,
               attempt=retries + 1, worker=who, started=time.time(), error=None)  # fmt: skip
    started = time.monotonic()
    last = [0.0, ""]

    def progress(p: dict) -> None:
        stage = p.get("stage")
        now = time.monotonic()
        if stage == last[1] and now - last[0] < 0.5:  # a few writes a second at most
            return
        last[:] = [now, stage]
        fields = {"stage": stage, "fraction": p.get("fraction")}
        if "seconds_left" in p:
            fields["seconds_left"] = p["seconds_left"]
        status.set(job["id"], **fields)

    def ended(how: str, then: str) -> None:
        # One line for each try a worker ends: the job, how it ended, how long it took.
        log.info("job %s %s after %.1f s%s", job["id"], how, time.monotonic() - started, then)

    try:
        record = run_isolated(job, _worker["out_root"], progress,
                              time_limit=_worker["time_limit"], attempt=retries + 1)  # fmt: skip
    except KeyboardInterrupt:
        stopped = JobInterrupted("the worker was stopped while the job ran")
        again = _retry_when(retries, stopped)
        _worker.setdefault("stopped", []).append({"id": job["id"], "requeued": again})
        if again:
            status.set(job["id"], state="queued", error=None)
            ended("stopped", "; it went back on the queue")
            raise Retry(str(stopped)) from None
        # Its last try: Dramatiq gives the message up, so the job has failed for good.
        status.set(job["id"], state="failed", finished=time.time(), error={
            "type": "JobInterrupted", "message": str(stopped), "transient": False})  # fmt: skip
        ended("stopped", " on its last try; it has failed")
        raise JobFailed(str(stopped)) from None
    except Exception as exc:
        again = _retry_when(retries, exc)
        error = {"type": type(exc).__name__, "message": str(exc), "transient": transient(exc),
                 "reason": getattr(exc, "reason", str(exc)),
                 "segment": getattr(exc, "segment", None)}  # fmt: skip
        status.set(job["id"], state="retrying" if again else "failed", error=error,
                   finished=None if again else time.time())  # fmt: skip
        said = f"{type(exc).__name__}: {exc}"
        if again:
            ended("failed", f", to be tried again (attempt {retries + 2} of {MAX_RETRIES + 1}): "
                  f"{said}")  # fmt: skip
            raise Retry(str(exc)) from None
        ended("failed", f": {said}")
        raise JobFailed(str(exc)) from None
    status.set(job["id"], state="done", stage="done", fraction=1.0, seconds_left=0.0,
               finished=time.time(), result=record.get("result"),
               seconds=record.get("seconds"))  # fmt: skip
    ended("done", f"{' (made before)' if record.get('skipped') else ''}: {record.get('result')}")


# The three commands' functions


def submit(jobs: Iterable[dict], url: str) -> list[str]:
    """Enqueues each job not already queued or running; returns every job's id. Every job is
    checked before any is enqueued."""
    jobs = [as_job(j) for j in jobs]
    b = broker(url)
    try:
        return enqueue(b, jobs)
    finally:
        b.close()


def enqueue(b: Any, jobs: Iterable[dict]) -> list[str]:
    """``submit`` on a broker already made, for a caller that keeps one (the studio); the jobs
    are already checked, as ``as_job`` returns them."""
    status = Status(b.client)
    actor = b.get_actor(ACTOR)
    ids = []
    for job in jobs:
        ids.append(job["id"])
        seen = status.get(job["id"])
        if seen is not None and seen.get("state") in ("queued", "running", "retrying"):
            continue
        count = len(job["segments"]) if isinstance(job["segments"], list) else None
        status.set(job["id"], state="queued", stage=None, fraction=0.0, attempt=0, error=None,
                   submitted=time.time(), finished=None, source=job["source"],
                   segments=count)  # fmt: skip
        actor.send(job)
    return ids


def status(url: str, ids: Iterable[str] = ()) -> list[dict]:
    """Each job's state (all jobs the broker knows when no id is given)."""
    b = broker(url)
    try:
        store = Status(b.client)
        wanted = list(ids) or store.ids()
        return [store.get(i) or {"id": i, "state": "unknown"} for i in wanted]
    finally:
        b.close()


def wait_for(
    url: str,
    ids: Iterable[str] = (),
    *,
    timeout: float | None = None,
    on_update: Callable[[list[dict]], None] | None = None,
) -> list[dict]:
    """Polls until every job is done or failed for good (or ``timeout`` seconds pass)."""
    deadline = None if timeout is None else time.monotonic() + timeout
    wanted = list(ids)
    while True:
        states = status(url, wanted)
        if on_update is not None:
            on_update(states)
        if all(s["state"] in FINAL_STATES for s in states) or (
            deadline is not None and time.monotonic() >= deadline
        ):
            return states
        time.sleep(0.5)


def _worker_main(url: str, out_root: str, time_limit: float, parent: int, conn: Any) -> None:
    from dramatiq import Worker

    stop = threading.Event()
    take_stops(lambda *_: stop.set())
    _die_with_parent(parent)
    _log_to_stderr()
    b = broker(url)
    _worker.update(out_root=out_root, time_limit=time_limit, status=Status(b.client), stopped=[])
    w = Worker(b, queues={QUEUE}, worker_threads=1, worker_timeout=POLL_MS)
    # One job at a time and none held back: a prefetched job would wait behind the running one
    # while another worker sits idle.
    w.queue_prefetch = 1
    if not stop.is_set():
        # Dramatiq's threads, and the threads and job children they start, inherit the stops
        # blocked, so a stop always finds this waiting thread: one that lands in another thread
        # would leave it asleep.
        with blocking_stops():
            w.start()
        stop.wait()
        # The running job's child is stopped; its message goes back on the queue.
        for child in multiprocessing.active_children():
            with contextlib.suppress(ProcessLookupError):
                os.kill(child.pid, signal.SIGTERM)
        w.stop(timeout=30_000)
    with contextlib.suppress(OSError):
        conn.send(_worker["stopped"])


def _log_to_stderr() -> None:
    # Dramatiq's own warnings and errors, and a line of ours for each job's end; Dramatiq's
    # info lines (each message retried or given up) say less than ours.
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(asctime)s montavo worker %(process)d: %(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.WARNING)
    log.setLevel(logging.INFO)


def work(
    url: str,
    out_root: str | os.PathLike[str],
    *,
    processes: int = 1,
    time_limit: float = DEFAULT_TIME_LIMIT,
    ready: Callable[[], None] | None = None,
) -> list[dict]:
    """Runs ``processes`` worker processes, each one job at a time, until SIGINT or SIGTERM.
    Returns the jobs the stop broke off, each ``{"id": ..., "requeued": bool}`` (False: it was
    on its last try and has failed). Raises ``RecapError`` if the worker processes all ended
    unasked."""
    ctx = multiprocessing.get_context("spawn")
    args = (url, str(Path(out_root).resolve()), time_limit, os.getpid())
    stop = threading.Event()
    children, reports = [], []
    with stops_handled(lambda *_: stop.set()):
        broker(url).close()  # a broker that cannot be reached is refused here, once
        Path(out_root).mkdir(parents=True, exist_ok=True)
        try:
            for _ in range(processes):
                if stop.is_set():
                    break
                ours, theirs = ctx.Pipe(duplex=False)
                child = ctx.Process(target=_worker_main, args=(*args, theirs))
                with blocking_stops():
                    child.start()
                theirs.close()
                children.append(child)
                reports.append(ours)
            if ready is not None and not stop.is_set():
                ready()
            while not stop.is_set() and any(c.is_alive() for c in children):
                stop.wait(0.5)
        finally:
            for c in children:
                if c.is_alive():
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(c.pid, signal.SIGTERM)
            for c in children:
                c.join(40)
                if c.is_alive():
                    c.kill()
                    c.join()
    stopped: list[dict] = []
    told = 0  # worker processes that were stopped, not killed or failed
    for conn in reports:
        with contextlib.suppress(EOFError, OSError):
            if conn.poll():
                stopped += conn.recv()
                told += 1
        conn.close()
    if not stop.is_set() and not told:
        codes = ", ".join(str(c.exitcode) for c in children)
        raise RecapError(f"the worker processes ended unasked (exit status {codes})")
    return stopped


__all__ = [
    "BrokerError", "JobBusy", "Status", "enqueue", "shown", "status", "submit", "wait_for", "work",
]  # fmt: skip
