"""A worker's metrics in Prometheus's text format, served by its parent process: each worker
process tells the parent when a try starts and how it ended, through the pipe it already has,
and the parent counts. Gathered so, nothing is shared on disk between processes, and what a
killed process told is kept."""

from __future__ import annotations

import contextlib
import logging
import math
import threading
import time
from collections.abc import Callable, Iterable
from multiprocessing.connection import Connection, wait
from typing import Any

from dramatiq import Middleware

from .queue import Reporter

# How a try ended, by the last state its worker wrote for it; none: another worker took it.
_ENDED = {"done": "done", "failed": "failed", "retrying": "retrying", "cancelled": "cancelled",
          "queued": "stopped"}  # fmt: skip
ENDINGS = (*dict.fromkeys(_ENDED.values()), "lost")
BUCKETS = (1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1800, 3600, 7200)
log = logging.getLogger("montavo.worker")


class Teller:
    """A worker process's side of its pipe to the parent; its threads take turns."""

    def __init__(self, conn: Connection) -> None:
        self.conn = conn
        self._lock = threading.Lock()

    def __call__(self, message: tuple) -> None:
        with self._lock, contextlib.suppress(OSError, ValueError):
            self.conn.send(message)


class Watched(Reporter):
    """The worker process's reporter, noting each try's start, end and last state written."""

    def __init__(self, broker: Any, name: str, tell: Teller) -> None:
        self.tell = tell
        self.tries: dict[tuple[str, str], list[Any]] = {}  # (id, ticket): [start, end, state]
        super().__init__(broker, name)

    def start(self, job_id: str, ticket: str) -> None:
        super().start(job_id, ticket)
        self.tries[(job_id, ticket)] = [time.monotonic(), None, None]
        self.tell(("start", job_id))

    def set(self, job_id: str, ticket: str, **fields: Any) -> None:
        super().set(job_id, ticket, **fields)
        noted = self.tries.get((job_id, ticket))
        if noted is not None and "state" in fields:
            noted[2] = fields["state"]

    def end(self) -> None:
        noted = self.tries.get(self.running) if self.running is not None else None
        if noted is not None:
            noted[1] = time.monotonic()
        super().end()

    def ended(self, job_id: str, ticket: str) -> None:
        """After the try's message is processed (its final state is written after ``end``)."""
        noted = self.tries.pop((job_id, ticket), None)
        if noted is None:
            return  # not taken: no try was made
        started, ended, state = noted
        self.tell(("end", _ENDED.get(state, "lost"), (ended or time.monotonic()) - started))


class TriesEnded(Middleware):
    def __init__(self, reporter: Watched) -> None:
        self.reporter = reporter

    def after_process_message(self, broker: Any, message: Any, *, result: Any = None,
                              exception: BaseException | None = None) -> None:  # fmt: skip
        args = message.args
        if len(args) > 1 and isinstance(args[0], dict):
            self.reporter.ended(str(args[0].get("id")), args[1])

    after_skip_message = after_process_message


class Metrics:
    """The parent's counts and its HTTP server on ``host``:``port`` (0: any free port), with
    each queue's length read from Redis when scraped."""

    def __init__(self, client: Any, namespace: str, queues: Iterable[str], host: str,
                 port: int, alive: Callable[[int], bool]) -> None:  # fmt: skip
        from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram
        from prometheus_client.exposition import start_http_server

        self.client, self.namespace, self.alive = client, namespace, alive
        self.registry = r = CollectorRegistry()
        self.ended = Counter("montavo_jobs_ended", "Tries ended by this worker, by how they "
                             "ended", ["state"], registry=r)  # fmt: skip
        for state in ENDINGS:
            self.ended.labels(state=state)
        self.seconds = Histogram("montavo_render_seconds", "Seconds each job made by this "
                                 "worker took, from its take to done", buckets=BUCKETS,
                                 registry=r)  # fmt: skip
        length = Gauge("montavo_queue_length", "Messages waiting in the queue, read from Redis "
                       "when scraped", ["queue"], registry=r)  # fmt: skip
        for q in queues:
            length.labels(queue=q).set_function(lambda q=q: self._length(q))
        running = Gauge("montavo_jobs_running", "Jobs this worker's processes make now",
                        registry=r)  # fmt: skip
        running.set_function(self._running)
        self._jobs: dict[int, str] = {}  # a worker process's pid: the job it makes
        self.server, self._thread = start_http_server(port, addr=host, registry=r)
        self.host, self.port = host, self.server.server_address[1]

    def _length(self, queue: str) -> float:
        try:
            return float(self.client.llen(f"{self.namespace}:{queue}"))
        except Exception:  # noqa: BLE001 - Redis away: no figure, not a failed scrape
            return math.nan

    def _running(self) -> float:
        return float(sum(1 for pid in list(self._jobs) if self.alive(pid)))

    def heard(self, pid: int, message: tuple) -> None:
        if message[0] == "start":
            self._jobs[pid] = message[1]
        elif message[0] == "end":
            self._jobs.pop(pid, None)
            self.ended.labels(state=message[1]).inc()
            if message[1] == "done":
                self.seconds.observe(message[2])

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def listen(conns: dict[Connection, int], heard: Callable[[int, tuple], None]) -> threading.Thread:
    """A thread that reads every worker process's pipe (``conns``: pid by connection) until
    each is closed, handing each message and its process's pid to ``heard``."""

    def loop() -> None:
        left = dict(conns)
        while left:
            for conn in wait(list(left)):
                try:
                    message = conn.recv()
                except (EOFError, OSError):
                    del left[conn]
                    continue
                try:
                    heard(left[conn], message)
                except Exception:  # noqa: BLE001 - a count gone wrong must not stop the rest
                    log.warning("worker message not understood", exc_info=True)

    thread = threading.Thread(target=loop, name="montavo-listen", daemon=True)
    thread.start()
    return thread


__all__ = ["ENDINGS", "Metrics", "Teller", "TriesEnded", "Watched", "listen"]
