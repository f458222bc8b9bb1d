"""Running a job: the one function the batch runner and the queue's workers both call, and the
child process that bounds it in time."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import fcntl
import itertools
import json
import logging
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..errors import DownloadError, InputError, RecapError, RenderError, SpeechError
from ..reach import PrivateTarget
from ..storage import MissingObject, StorageError, Store, is_remote
from . import scratch
from .model import as_job
from .trust import NotAllowed, Trust

RESULT = "FINAL_RECAP.mp4"
RECORD = "job.json"
DEFAULT_TIME_LIMIT = 3600.0
# A result made whose upload failed is sent again, the render kept, for this long before the
# job's own next try takes over; the waits between sends grow to UPLOAD_BACKOFF_MAX.
DEFAULT_UPLOAD_RETRY_FOR = 600.0
UPLOAD_BACKOFF, UPLOAD_BACKOFF_MAX = 2.0, 10.0
STOP_GRACE = 1.0  # seconds a stopped job's process has to end by itself before it is killed
JobProgress = Callable[[dict], None]
log = logging.getLogger("montavo.worker")


class JobBusy(RecapError):
    """Another process holds this job's folder; try again later."""


class JobTimeout(RecapError):
    """The job ran past its time limit and was stopped."""


class JobStopped(RecapError):
    """The job was stopped from outside (cancelled, or taken over) and its child ended."""


class NoRoom(RecapError):
    """A disk (or the user's quota) was full while the job ran: worth another try once there is
    room."""


_FULL = (errno.ENOSPC, errno.EDQUOT)
_FULL_TEXT = ("No space left on device", "Disk quota exceeded")


def _full(exc: BaseException) -> bool:
    """A full disk or quota, said by the error itself or, from ffmpeg or the engine, its text."""
    seen = 0
    while exc is not None and seen < 10:
        if isinstance(exc, NoRoom) or (isinstance(exc, OSError) and exc.errno in _FULL):
            return True
        if any(t in str(exc) for t in _FULL_TEXT):
            return True
        exc, seen = exc.__cause__ or exc.__context__, seen + 1
    return False


# How much of the whole each stage is, so a bar never runs backwards between stages.
_STAGES = {"fetch": (0.0, 0.1), "narrate": (0.1, 0.3), "render": (0.3, 1.0),
           "publish": (1.0, 1.0), "upload": (1.0, 1.0)}  # fmt: skip


def overall(stage: str | None, fraction: float | None) -> float:
    """A job's progress as a whole, from a progress record's stage and that stage's fraction."""
    if stage == "done":
        return 1.0
    low, high = _STAGES.get(stage or "", (0.0, 0.0))
    f = min(max(float(fraction or 0.0), 0.0), 1.0)
    return round(low + (high - low) * f, 4)


def transient(exc: BaseException) -> bool:
    """Whether trying the job again later may succeed."""
    if _full(exc):
        return True
    if isinstance(exc, SpeechError):
        return exc.transient
    if isinstance(exc, MissingObject | PrivateTarget):
        return False
    return isinstance(exc, DownloadError | StorageError | JobBusy)


def _write_json(path: Path, data: dict) -> None:
    tmp = path.with_name(f".{path.name}.{os.getpid()}.part")
    tmp.write_text(json.dumps(data, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    os.replace(tmp, path)


def read_record(folder: Path) -> dict | None:
    try:
        return json.loads((folder / RECORD).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


def valid_result(
    path: Path, ffprobe: str = "ffprobe", size: tuple[int, int] = (1080, 1920)
) -> bool:
    """A complete video: ffprobe reads it whole and finds frames of the job's size."""
    try:
        out = subprocess.run(
            [ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height:format=duration", "-of", "json", str(path)],
            capture_output=True, text=True, timeout=60, check=True,
        ).stdout  # fmt: skip
        info = json.loads(out)
        stream = info["streams"][0]
        return (stream["width"], stream["height"]) == size and float(info["format"]["duration"]) > 0
    except (OSError, ValueError, KeyError, IndexError, subprocess.SubprocessError):
        return False


def is_done(job: dict, out_root: str | os.PathLike[str]) -> bool:
    """The job's result is there, whole, from this very job."""
    job = as_job(job)
    if is_remote(out_root):
        return _stored(job, _store(out_root))
    folder = Path(out_root) / job["id"]
    record = read_record(folder)
    return (
        record is not None
        and record.get("state") == "done"
        and record.get("job") == job
        and valid_result(folder / RESULT, size=_size(job))
    )


def _size(job: dict) -> tuple[int, int]:
    from ..shapes import shape

    options = job.get("options", {})
    found = shape(options.get("aspect", "9:16"), options.get("height"))
    return found.width, found.height


def _stored(job: dict, store: Store) -> bool:
    # The record is written last, and lists each file with its size: all there, all whole.
    record = store.record(job["id"])
    if record is None or record.get("state") != "done" or record.get("job") != job:
        return False
    sizes = store.sizes(job["id"])
    wanted = record.get("bytes") or {RESULT: None}
    return all(name in sizes and size in (None, sizes[name]) for name, size in wanted.items())


# A job bound for object storage is made first in this user's staging folder on this machine
# (``scratch.staging()``), as a job of that folder: its lock keeps two processes of this machine
# from making the same job at once.
_STORES: dict[str, Store] = {}
_STORES_LOCK = threading.Lock()
_LOCK = ".lock"


def _store(out_root: str | os.PathLike[str]) -> Store:
    # One store, and so one client, per root in a process: making a client costs a fifth of a
    # second, and the first one half a second more.
    root = os.fspath(out_root)
    with _STORES_LOCK:
        if root not in _STORES:
            _STORES[root] = Store.parse(root)
        return _STORES[root]


def _error(exc: BaseException) -> dict:
    return {"type": type(exc).__name__, "message": str(exc), "transient": transient(exc)}


class Held:
    """A held lock; ``remove`` says whether its folder goes when it is let go."""

    def __init__(self, remove: bool) -> None:
        self.remove = remove


@contextlib.contextmanager
def holding(folder: Path, *, remove_after: bool = False, make: bool = True):
    """A job folder's lock (``flock`` on its ``.lock``, made with the folder if ``make``), or
    ``JobBusy``. The lock file goes when the lock is let go, and with ``remove_after`` the
    folder and all in it. flock is dropped by the kernel when its holder dies, so a killed
    worker leaves no lock held, only its file, which the next holder removes."""
    for _ in range(20):
        if make:
            folder.mkdir(parents=True, exist_ok=True)
        fd = os.open(folder / _LOCK, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise JobBusy(f"job {folder.name} is being made by another worker") from None
        # Its holder may have removed the file (or the folder) between our open and our lock:
        # a lock on a file no longer there keeps no one out.
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(folder / _LOCK))
        except FileNotFoundError:
            same = False
        if same:
            break
        os.close(fd)
    else:
        raise JobBusy(f"job {folder.name}'s folder is being removed and made again")
    held = Held(remove_after)
    try:
        yield held
    finally:
        try:
            if held.remove:
                for made in folder.iterdir():
                    if made.name != _LOCK:
                        shutil.rmtree(made) if made.is_dir() and not made.is_symlink() else (
                            made.unlink())  # fmt: skip
            with contextlib.suppress(FileNotFoundError):
                os.unlink(folder / _LOCK)
            if held.remove:
                with contextlib.suppress(OSError):  # made again meanwhile: its maker's now
                    folder.rmdir()
        finally:
            os.close(fd)


def run_job(
    job: dict,
    out_root: str | os.PathLike[str],
    on_progress: JobProgress | None = None,
    *,
    attempt: int = 1,
    trust: Trust | None = None,
    maker: Any = None,
) -> dict:
    """Makes one job's recap in ``out_root/<id>/`` (a folder, or ``s3://BUCKET/PREFIX``) and
    returns its record, also written there as ``job.json``. A job already done is not made
    again (its record says ``skipped``). ``trust`` says what the job may reach (default: any
    file, bucket, URL and service, and no key sent). Raises what the engine raised, after
    recording it, or ``JobBusy``."""
    job = as_job(job)
    if is_remote(out_root):
        store = _store(out_root)
        if _stored(job, store):
            return (store.record(job["id"]) or {}) | {"skipped": True}
        made = run_job(job, scratch.staging(), on_progress, attempt=attempt, trust=trust,
                       maker=maker)  # fmt: skip
        return _publish(job, store, made, on_progress)
    return _make(job, Path(out_root), on_progress, attempt, trust or Trust(), maker)


def _make(job: dict, out_root: Path, on_progress: JobProgress | None, attempt: int,
          trust: Trust, maker: Any = None) -> dict:  # fmt: skip
    from ..engine import recap

    folder = out_root / job["id"]
    with holding(folder):
        if is_done(job, out_root):
            record = read_record(folder) or {}
            return record | {"skipped": True}
        # An earlier try killed outright left its files under temporary names; the lock says
        # no one else is writing here now.
        for stale in folder.glob(".*.part"):
            with contextlib.suppress(FileNotFoundError):
                stale.unlink()
        started = time.time()
        record: dict[str, Any] = {
            "id": job["id"], "state": "running", "job": job, "options": job["options"],
            "attempt": attempt, "host": socket.gethostname(), "pid": os.getpid(),
            "started": started, "finished": None, "seconds": None, "error": None,
            "stages": {},
        }  # fmt: skip
        _write_json(folder / RECORD, record)
        stage_started: dict[str, float] = {}

        def progress(p: dict) -> None:
            stage = p.get("stage")
            if stage and stage not in stage_started:
                stage_started[stage] = time.time()
            if on_progress is not None:
                on_progress(p)

        try:
            keywords = trust.admit(job)
            recap(job["source"], job["segments"], out=folder, on_progress=progress, maker=maker,
                  **keywords)  # fmt: skip
        except BaseException as exc:
            interrupted = isinstance(exc, KeyboardInterrupt | SystemExit)
            record |= {"state": "interrupted" if interrupted else "failed"}
            record["error"] = None if interrupted else _error(exc)
            _finish(folder, record, started, stage_started)
            raise
        record |= {"state": "done", "result": str(folder / RESULT)} | made_files(folder)
        _finish(folder, record, started, stage_started)
    return record


def made_files(folder: Path) -> dict:
    """A result's files and their sizes, as its record lists them: a reader of a store takes
    the result as whole only when each is there at its size."""
    files = sorted(p.name for p in folder.glob("FINAL_RECAP.*"))
    return {"files": files, "bytes": {n: (folder / n).stat().st_size for n in files}}


def _publish(job: dict, store: Store, record: dict, on_progress: JobProgress | None, *,
             retry_for: float = 0.0, stop: threading.Event | None = None,
             interrupt: threading.Event | None = None) -> dict:  # fmt: skip
    """Sends a result made in the staging folder to the store, record last, and removes the
    folder. A send that fails is tried again after a wait (2 s, doubling up to 10 s) for
    ``retry_for`` seconds, each wait reported as the stage ``upload`` with its ``next_try``;
    then the failure is raised. A result whose upload failed stays there, whole: the next try
    here sends it again."""
    folder = scratch.staging() / job["id"]
    with holding(folder) as held:
        record = read_record(folder) or record
        record.pop("skipped", None)
        record["result"] = store.url(job["id"], RESULT)
        _write_json(folder / RECORD, record)
        if on_progress is not None:
            on_progress({"stage": "publish", "fraction": 0.0, "message": store.url(job["id"])})
        names = record.get("files") or [RESULT]
        give_up = time.monotonic() + retry_for
        wait, tries = UPLOAD_BACKOFF, 0
        while True:
            tries += 1
            try:
                store.publish(job["id"], folder, names)
                break
            except StorageError as exc:
                left = give_up - time.monotonic()
                # A result no longer whole here is made again by the job's next try.
                if left <= 0 or not all((folder / n).is_file() for n in names):
                    raise
                pause = min(wait, left)
                wait = min(wait * 2, UPLOAD_BACKOFF_MAX)
                log.info("job %s: its upload failed (%s); sent again in %.0f s", job["id"], exc,
                         pause)  # fmt: skip
                if on_progress is not None:
                    upload = {"tries": tries, "next_try": time.time() + pause, "error": str(exc)}
                    on_progress({"stage": "upload", "fraction": 0.0, "upload": upload})
                _pause(pause, stop, interrupt)
        held.remove = True
    return record


def _pause(seconds: float, stop: threading.Event | None,
           interrupt: threading.Event | None) -> None:  # fmt: skip
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        if stop is not None and stop.is_set():
            raise JobStopped("the job was stopped")
        if interrupt is not None and interrupt.is_set():
            raise KeyboardInterrupt
        time.sleep(min(left, 0.1))


def _unstage(job_id: str) -> None:
    """Removes a job's staged folder, unless another process holds it."""
    with contextlib.suppress(JobBusy, OSError):
        with holding(scratch.staging() / job_id, remove_after=True, make=False):
            pass


def _finish(folder: Path, record: dict, started: float, stage_started: dict) -> None:
    now = time.time()
    record["finished"] = now
    record["seconds"] = round(now - started, 3)
    marks = sorted(stage_started.items(), key=lambda kv: kv[1]) + [("", now)]
    record["stages"] = {a: round(tb - ta, 3) for (a, ta), (_, tb) in itertools.pairwise(marks)}
    _write_json(folder / RECORD, record)


# The child process


_ERRORS: dict[str, type[BaseException]] = {
    cls.__name__: cls
    for cls in (
        InputError,
        NotAllowed,
        DownloadError,
        PrivateTarget,
        MissingObject,
        SpeechError,
        RenderError,
        StorageError,
        JobBusy,
        NoRoom,
        RecapError,
    )
}


def _die_with_parent(parent: int) -> None:
    # Linux: the kernel kills this child when the worker that started it dies, so a killed
    # worker leaves no recap running; ffmpeg then ends on its broken progress pipe.
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        os._exit(1)


_STOPS = {signal.SIGINT, signal.SIGTERM}
_stopped = False  # in a job's child: the job was told to stop, or has ended


def _child(conn: Any, job: dict, out_root: str, attempt: int, parent: int,
           trust: Trust | None, distributed: dict | None = None) -> None:  # fmt: skip
    # A stop that came while this child started is taken here, inside the job's try.
    global _stopped
    outcome: tuple[str, Any]
    try:
        _die_with_parent(parent)
        take_stops(_interrupt)
        # Every temporary file of the job (the engine's, ffmpeg's, a download's) in a folder
        # named for this process: if it is killed, the next worker here knows it dead.
        with scratch.working_folder():
            maker = None
            if distributed is not None:
                from .distribute import Distributor

                maker = Distributor(job_id=job["id"], **distributed)
            record = run_job(job, out_root, lambda p: conn.send(("progress", p)),
                             attempt=attempt, trust=trust, maker=maker)  # fmt: skip
        outcome = ("done", record)
    except KeyboardInterrupt:
        outcome = ("interrupted", None)
    except BaseException as exc:
        extra = {"segment": getattr(exc, "segment", None)}
        if isinstance(exc, SpeechError):
            extra["transient"] = exc.transient
        name = "NoRoom" if _full(exc) else type(exc).__name__
        outcome = ("failed", (name, getattr(exc, "reason", str(exc)), extra))
    # The job has ended: a stop that comes while this process exits has nothing left to stop.
    _stopped = True
    with contextlib.suppress(OSError):
        conn.send(outcome)


def _interrupt(signum: int, frame: object) -> None:
    # Once: a terminal's Ctrl-C reaches this child and its parent, and the parent then sends
    # SIGTERM too; a second interrupt would break off the cleanup the first one started.
    # (The handler stays in place: SIG_IGN set while a signal is pending makes Python print
    # "ignored due to race condition".)
    global _stopped
    if not _stopped:
        _stopped = True
        raise KeyboardInterrupt


@contextlib.contextmanager
def stops_handled(handler: Callable[[int, Any], None] | None = None):
    """SIGINT and SIGTERM call ``handler`` meanwhile (None: they do nothing), in place of what
    they did before; in the main thread only, where signals are handled (elsewhere this does
    nothing)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    # Nothing done is a handler, not SIG_IGN, for the reason given in ``_interrupt``.
    previous = {sig: signal.signal(sig, handler or _nothing) for sig in _STOPS}
    try:
        yield
    finally:
        for sig, before in previous.items():
            if before is not None:  # None: not set from Python, so not ours to put back
                signal.signal(sig, before)


def _nothing(signum: int, frame: object) -> None:
    pass


def take_stops(handler: Callable[[int, Any], None]) -> None:
    """In a child started under ``blocking_stops``: SIGINT and SIGTERM call ``handler`` from
    now on, a stop that came during the start included."""
    for sig in _STOPS:
        signal.signal(sig, handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOPS)


@contextlib.contextmanager
def blocking_stops():
    """Blocks SIGINT and SIGTERM in this thread while a child process is started, so the child
    inherits them blocked and takes a stop only once it can clean up after it."""
    from multiprocessing import resource_tracker

    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
    try:
        # Started here if not yet: starting it unblocks the stops in this thread.
        resource_tracker.ensure_running()
        signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _rebuild(name: str, message: str, extra: dict) -> BaseException:
    cls = _ERRORS.get(name)
    if cls is SpeechError:
        return SpeechError(message, extra.get("segment"), transient=bool(extra.get("transient")))
    if cls in (InputError, NotAllowed):
        return cls(message, extra.get("segment"))
    if cls is not None:
        return cls(message)
    return RecapError(f"{name}: {message}")


def run_isolated(
    job: dict,
    out_root: str | os.PathLike[str],
    on_progress: JobProgress | None = None,
    *,
    time_limit: float | None = None,
    attempt: int = 1,
    stop: threading.Event | None = None,
    trust: Trust | None = None,
    upload_retry_for: float = 0.0,
    interrupt: threading.Event | None = None,
    distributed: dict | None = None,
) -> dict:
    """``run_job`` in a child process of its own, stopped (with its ffmpeg and speech
    children) if it runs past ``time_limit`` seconds, this call is interrupted, or ``stop`` is
    set (then ``JobStopped`` is raised). A result bound for object storage is sent from this
    process, whose client outlives the job; a send that fails is tried again, the result kept,
    for ``upload_retry_for`` seconds (its waits end early, as ``KeyboardInterrupt``, once
    ``interrupt`` is set). ``distributed``: the job's picture is made in parts over the queue
    (``jobs.distribute.Distributor``'s settings)."""
    if is_remote(out_root):
        job = as_job(job)
        store = _store(out_root)
        if _stored(job, store):
            return (store.record(job["id"]) or {}) | {"skipped": True}
        try:
            record = run_isolated(job, scratch.staging(), on_progress, time_limit=time_limit,
                                  attempt=attempt, stop=stop, trust=trust,
                                  distributed=distributed)  # fmt: skip
        except Exception as exc:
            if _full(exc):
                _unstage(job["id"])  # its room is what the next try needs
            raise
        return _publish(job, store, record, on_progress, retry_for=upload_retry_for, stop=stop,
                        interrupt=interrupt)  # fmt: skip
    ctx = multiprocessing.get_context("spawn")
    ours, theirs = ctx.Pipe(duplex=False)
    child = ctx.Process(
        target=_child,
        args=(theirs, job, str(out_root), attempt, os.getpid(), trust, distributed),
        daemon=True,
    )
    with blocking_stops():
        child.start()
    theirs.close()
    deadline = None if time_limit is None else time.monotonic() + time_limit
    outcome: tuple[str, Any] | None = None
    try:
        while outcome is None:
            # The limit and the stop are checked on every round, not only when the child is
            # quiet: a render reports its progress several times a second.
            if deadline is not None and time.monotonic() >= deadline:
                _stop(child)
                _record_timeout(job, out_root, time_limit)
                raise JobTimeout(f"the job ran past its time limit of {time_limit:g} s")
            if stop is not None and stop.is_set():
                _stop(child)
                raise JobStopped("the job was stopped")
            wait = 0.1 if deadline is None else max(0.0, min(0.1, deadline - time.monotonic()))
            if ours.poll(wait):
                try:
                    kind, body = ours.recv()
                except EOFError:
                    break
                if kind == "progress":
                    if on_progress is not None:
                        on_progress(body)
                else:
                    outcome = (kind, body)
            elif not child.is_alive() and not ours.poll():
                break
    finally:
        if outcome is None:
            _stop(child)
        else:
            _reap(child)
        ours.close()
    if outcome is None:
        raise RecapError(f"the job's process ended with status {child.exitcode}")
    kind, body = outcome
    if kind == "done":
        return body
    if kind == "interrupted":
        raise KeyboardInterrupt
    raise _rebuild(*body)


def _stop(child: Any) -> None:
    # SIGTERM first: the engine stops its ffmpeg and removes its partial files. Its ffmpegs
    # are told at the same moment, each in its own group: the engine stops them one after the
    # other, up to 2 s each, and several render at once. What has not ended in STOP_GRACE is
    # killed, the job's whole tree with it.
    if child.is_alive():
        tree = _descendants(child.pid)
        for pid in [child.pid, *tree]:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGTERM)
        child.join(STOP_GRACE)
        if child.is_alive():
            for pid in [child.pid, *tree, *_descendants(child.pid)]:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.kill(pid, signal.SIGKILL)
    _reap(child)


def _descendants(pid: int) -> list[int]:
    """The live processes below ``pid`` (Linux's /proc; none found elsewhere)."""
    found, todo = [], [pid]
    while todo:
        for task in Path(f"/proc/{todo.pop()}/task").glob("*"):
            with contextlib.suppress(OSError, ValueError):
                kids = [int(k) for k in (task / "children").read_text().split()]
                found += kids
                todo += kids
    return found


def _reap(child: Any) -> None:
    # A child that told its outcome only has its exit left; one that hangs there is killed.
    child.join(10)
    if child.is_alive():
        child.kill()
        child.join()


def _record_timeout(job: dict, out_root: str | os.PathLike[str], limit: float | None) -> None:
    folder = Path(out_root) / job["id"]
    record = read_record(folder) or {"id": job["id"], "job": job}
    record["state"] = "failed"
    record["error"] = {"type": "JobTimeout", "transient": False,
                       "message": f"the job ran past its time limit of {limit:g} s"}  # fmt: skip
    with contextlib.suppress(OSError):
        _write_json(folder / RECORD, record)
