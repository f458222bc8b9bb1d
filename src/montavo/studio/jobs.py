"""Where the studio's jobs run: its own pool of job processes, or the Redis queue and its
workers. Both keep each job's state as the same plain dict, which the API answers as it is."""

from __future__ import annotations

import contextlib
import math
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

from ..errors import RecapError
from ..jobs.runner import RESULT, overall, read_record, run_isolated
from ..jobs.trust import Trust
from ..storage import Store, is_remote

FINAL = ("done", "failed", "interrupted", "cancelled")


def _stored_error(error: object) -> dict | None:
    """An error as a job's record or the queue's status keeps it, as the API shows it."""
    if not isinstance(error, dict):
        return None
    return {"type": error.get("type"), "message": error.get("reason") or error.get("message"),
            "segment": error.get("segment")}  # fmt: skip


def _seconds(value: object) -> float | None:
    """A time a record gives, when it is one."""
    if isinstance(value, int | float) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


def _newest_first(states: list[dict]) -> list[dict]:
    return sorted(states, key=lambda s: s.get("submitted") or 0, reverse=True)


def _error(exc: BaseException) -> dict:
    return {"type": type(exc).__name__, "message": getattr(exc, "reason", str(exc)),
            "segment": getattr(exc, "segment", None)}  # fmt: skip


class JobState:
    """Each job's state, changed from job threads and read by requests."""

    def __init__(self, out_root: Path) -> None:
        self.out_root = out_root
        self._states: dict[str, dict] = {}
        self._lock = threading.Lock()
        self._load_past()

    def _load_past(self) -> None:
        # A record nested past the JSON reader's limit is no record: it must not stop the start.
        if is_remote(self.out_root):
            with Store.parse(self.out_root) as store:
                for job_id in store.ids():
                    try:
                        record = store.record(job_id)
                    except RecursionError:
                        continue
                    if record is not None and record.get("id") == job_id:
                        self._states[job_id] = self._from_record(record, "done")
            return
        if not self.out_root.is_dir():
            return
        for folder in self.out_root.iterdir():
            try:
                record = read_record(folder)
            except RecursionError:
                continue
            if record is None or record.get("id") != folder.name:
                continue
            state = record.get("state")
            if state not in FINAL:
                state = "interrupted"  # its process is gone: the studio was stopped
            self._states[folder.name] = self._from_record(record, state)

    def _from_record(self, record: dict, state: str) -> dict:
        # Taken only as far as it has the shape a runner writes: the store may hold anything.
        job = record.get("job")
        job = job if isinstance(job, dict) else {}
        segments = job.get("segments")
        return {
            "id": record["id"], "state": state, "stage": "done" if state == "done" else None,
            "fraction": 1.0 if state == "done" else 0.0,
            "progress": 1.0 if state == "done" else 0.0, "seconds_left": None,
            "error": _stored_error(record.get("error")),
            "source": job.get("source"),
            "segments": len(segments) if isinstance(segments, list) else 0,
            "submitted": _seconds(record.get("started")),
            "finished": _seconds(record.get("finished")), "version": 1,
        }  # fmt: skip

    def get(self, job_id: str) -> dict | None:
        with self._lock:
            state = self._states.get(job_id)
            return dict(state) if state is not None else None

    def all(self) -> list[dict]:
        with self._lock:
            states = [dict(s) for s in self._states.values()]
        return _newest_first(states)

    def put(self, job_id: str, **fields: Any) -> None:
        with self._lock:
            state = self._states.setdefault(job_id, {"id": job_id, "version": 0})
            state.update(fields)
            state["version"] += 1

    def start(self, job: dict) -> bool:
        """Records a new job as queued; False when it is already queued or running."""
        with self._lock:
            seen = self._states.get(job["id"])
            if seen is not None and seen.get("state") in ("queued", "running"):
                return False
            version = seen["version"] + 1 if seen is not None else 1
            self._states[job["id"]] = {
                "id": job["id"], "state": "queued", "stage": None, "fraction": 0.0,
                "progress": 0.0, "seconds_left": None, "error": None, "source": job["source"],
                "segments": len(job["segments"]), "submitted": time.time(), "finished": None,
                "version": version,
            }  # fmt: skip
        return True

    def advance(self, job_id: str, stage: str, fraction: float | None, left: Any) -> None:
        """A step of the job's progress; the whole never goes back (a render tried again after
        the hardware encoder failed starts its fraction over)."""
        with self._lock:
            state = self._states[job_id]
            state.update(
                stage=stage,
                fraction=fraction,
                seconds_left=left,
                progress=max(state.get("progress") or 0.0, overall(stage, fraction)),
            )
            state["version"] += 1


class LocalJobs:
    """Jobs in this process's pool, each in a child process of its own (as ``montavo batch``
    runs them), so a stuck render can be stopped and a crash cannot take the studio down."""

    def __init__(self, out_root: Path, jobs_at_once: int, time_limit: float | None,
                 trust: Trust | None = None) -> None:  # fmt: skip
        self.out_root = out_root
        self.state = JobState(out_root)
        self.time_limit = time_limit
        self.trust = trust
        self._pool = ThreadPoolExecutor(max_workers=jobs_at_once, thread_name_prefix="studio-job")

    def submit(self, job: dict) -> None:
        if self.state.start(job):
            self._pool.submit(self._run, job)

    def _run(self, job: dict) -> None:
        job_id = job["id"]
        self.state.put(job_id, state="running")

        def progress(p: dict) -> None:
            stage = p.get("stage")
            if stage is None or "fraction" not in p:
                return  # a warning, not a step forward
            self.state.advance(job_id, stage, p.get("fraction"), p.get("seconds_left"))

        try:
            run_isolated(job, self.out_root, progress, time_limit=self.time_limit,
                         trust=self.trust)  # fmt: skip
        except KeyboardInterrupt:
            self.state.put(job_id, state="interrupted", finished=time.time())
            return
        except BaseException as exc:  # noqa: BLE001 - every failure is the job's state
            self.state.put(job_id, state="failed", error=_error(exc), finished=time.time())
            return
        self.state.put(job_id, state="done", stage="done", fraction=1.0, progress=1.0,
                       seconds_left=0.0, finished=time.time())  # fmt: skip

    def get(self, job_id: str) -> dict | None:
        return self.state.get(job_id)

    def all(self) -> list[dict]:
        return self.state.all()

    def close(self) -> None:
        """Stops the running jobs (their partial files removed) and drops the queued ones."""
        from ..jobs.batch import interrupt_children
        from ..jobs.runner import stops_handled

        self._pool.shutdown(wait=False, cancel_futures=True)
        with stops_handled():  # a second Ctrl-C must not cut the jobs' cleanup short
            interrupt_children()
            self._pool.shutdown(wait=True)


class QueueJobs:
    """Jobs on the Redis queue, made by ``montavo worker`` processes that write to the same
    results folder as the studio reads."""

    def __init__(self, url: str, out_root: Path) -> None:
        from ..jobs import queue

        self.out_root = out_root
        self._queue = queue
        self._broker = queue.broker(url)
        self._status = queue.Status(self._broker.client)
        self._lock = threading.Lock()
        self._highest: dict[str, tuple[Any, float]] = {}  # id: (attempt, progress)

    def submit(self, job: dict) -> None:
        with self._lock:
            self._queue.enqueue(self._broker, [job])

    def _shown(self, raw: dict) -> dict:
        state = raw.get("state", "unknown")
        if state == "retrying":
            state = "queued"
        stage = raw.get("stage")
        progress = overall(stage, raw.get("fraction"))
        attempt = (raw.get("attempt"), raw.get("submitted"))
        seen = self._highest.get(raw["id"])
        if seen is not None and seen[0] == attempt and state != "queued":
            progress = max(progress, seen[1])
        self._highest[raw["id"]] = (attempt, progress)
        return {
            "id": raw["id"], "state": state, "stage": stage, "fraction": raw.get("fraction"),
            "progress": progress, "seconds_left": raw.get("seconds_left"),
            "error": _stored_error(raw.get("error")),
            "source": raw.get("source"), "segments": raw.get("segments"),
            "submitted": raw.get("submitted"),
            "finished": raw.get("finished"), "version": raw.get("updated"),
        }  # fmt: skip

    def get(self, job_id: str) -> dict | None:
        with self._lock:
            raw = self._queue._Views(self._broker).get(job_id)[1]
            return self._shown(raw) if raw is not None else None

    def all(self) -> list[dict]:
        with self._lock:
            views = self._queue._Views(self._broker)
            raws = [views.get(i)[1] for i in self._status.ids()]
            shown = [self._shown(r) for r in raws if r is not None]
        return _newest_first(shown)

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self._broker.close()


def result_files(out_root: Path, job_id: str) -> list[str]:
    """The result's files a job folder holds, the video first."""
    folder = out_root / job_id
    if not (folder / RESULT).is_file():
        return []
    return sorted((p.name for p in folder.glob("FINAL_RECAP.*")), key=lambda n: n != RESULT)


_STORED: dict[tuple[str, str], tuple[float, list[str]]] = {}  # (root, id): when, files
_STORED_FOR = 30.0  # seconds: a result made again is seen within this


def stored_files(store: Store, job_id: str) -> list[str]:
    """The files of a whole result in object storage, the video first: those its record lists
    (it is written last), looked up again after a while."""
    key = (store.root, job_id)
    seen = _STORED.get(key)
    if seen is None or time.monotonic() - seen[0] > _STORED_FOR:
        try:
            record = store.record(job_id)
        except (RecapError, RecursionError):
            return []
        if record is None or record.get("state") != "done":
            return []
        names = [n for n in record.get("files") or [] if isinstance(n, str)]
        seen = _STORED[key] = (time.monotonic(), sorted(names, key=lambda n: n != RESULT))
    return seen[1]
