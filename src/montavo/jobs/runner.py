"""Running a job: the one function the batch runner and the queue's workers both call, and the
child process that bounds it in time."""

from __future__ import annotations

import contextlib
import ctypes
import fcntl
import itertools
import json
import multiprocessing
import os
import signal
import socket
import subprocess
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..errors import DownloadError, InputError, RecapError, RenderError, SpeechError
from .model import as_job

RESULT = "FINAL_RECAP.mp4"
RECORD = "job.json"
JobProgress = Callable[[dict], None]


class JobBusy(RecapError):
    """Another process holds this job's folder; try again later."""


class JobTimeout(RecapError):
    """The job ran past its time limit and was stopped."""


# How much of the whole each stage is, so a bar never runs backwards between stages.
_STAGES = {"fetch": (0.0, 0.1), "narrate": (0.1, 0.3), "render": (0.3, 1.0)}


def overall(stage: str | None, fraction: float | None) -> float:
    """A job's progress as a whole, from a progress record's stage and that stage's fraction."""
    if stage == "done":
        return 1.0
    low, high = _STAGES.get(stage or "", (0.0, 0.0))
    f = min(max(float(fraction or 0.0), 0.0), 1.0)
    return round(low + (high - low) * f, 4)


def transient(exc: BaseException) -> bool:
    """Whether trying the job again later may succeed."""
    if isinstance(exc, SpeechError):
        return exc.transient
    return isinstance(exc, DownloadError | JobBusy)


def _write_json(path: Path, data: dict) -> None:
    tmp = path.with_name(f".{path.name}.{os.getpid()}.part")
    tmp.write_text(json.dumps(data, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    os.replace(tmp, path)


def read_record(folder: Path) -> dict | None:
    try:
        return json.loads((folder / RECORD).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


def valid_result(path: Path, ffprobe: str = "ffprobe") -> bool:
    """A complete vertical video: ffprobe reads it whole and finds 1080x1920 frames."""
    try:
        out = subprocess.run(
            [ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height:format=duration", "-of", "json", str(path)],
            capture_output=True, text=True, timeout=60, check=True,
        ).stdout  # fmt: skip
        info = json.loads(out)
        stream = info["streams"][0]
        return (stream["width"], stream["height"]) == (1080, 1920) and float(
            info["format"]["duration"]
        ) > 0
    except (OSError, ValueError, KeyError, IndexError, subprocess.SubprocessError):
        return False


def is_done(job: dict, out_root: str | os.PathLike[str]) -> bool:
    """The job's result is there, whole, from this very job."""
    job = as_job(job)
    folder = Path(out_root) / job["id"]
    record = read_record(folder)
    return (
        record is not None
        and record.get("state") == "done"
        and record.get("job") == job
        and valid_result(folder / RESULT)
    )


def _error(exc: BaseException) -> dict:
    return {"type": type(exc).__name__, "message": str(exc), "transient": transient(exc)}


@contextlib.contextmanager
def _locked(folder: Path):
    # flock is dropped by the kernel when its holder dies, so a killed worker leaves no lock.
    fd = os.open(folder / ".lock", os.O_RDWR | os.O_CREAT, 0o644)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise JobBusy(f"job {folder.name} is being made by another worker") from None
        yield
    finally:
        os.close(fd)


def run_job(
    job: dict,
    out_root: str | os.PathLike[str],
    on_progress: JobProgress | None = None,
    *,
    attempt: int = 1,
) -> dict:
    """Makes one job's recap in ``out_root/<id>/`` and returns its record, also written there
    as ``job.json``. A job already done is not made again (its record says ``skipped``).
    Raises what the engine raised, after recording it, or ``JobBusy``."""
    from ..engine import recap

    job = as_job(job)
    folder = Path(out_root) / job["id"]
    folder.mkdir(parents=True, exist_ok=True)
    with _locked(folder):
        if is_done(job, out_root):
            record = read_record(folder) or {}
            return record | {"skipped": True}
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
            recap(job["source"], job["segments"], out=folder, on_progress=progress,
                  speech_key=os.environ.get("MONTAVO_SPEECH_KEY") or None,
                  **job["options"])  # fmt: skip
        except BaseException as exc:
            interrupted = isinstance(exc, KeyboardInterrupt | SystemExit)
            record |= {"state": "interrupted" if interrupted else "failed"}
            record["error"] = None if interrupted else _error(exc)
            _finish(folder, record, started, stage_started)
            raise
        record["state"] = "done"
        record["result"] = str(folder / RESULT)
        record["files"] = sorted(p.name for p in folder.glob("FINAL_RECAP.*"))
        _finish(folder, record, started, stage_started)
    return record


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
    for cls in (InputError, DownloadError, SpeechError, RenderError, JobBusy, RecapError)
}


def _die_with_parent(parent: int) -> None:
    # Linux: the kernel kills this child when the worker that started it dies, so a killed
    # worker leaves no recap running; ffmpeg then ends on its broken progress pipe.
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        os._exit(1)


def _child(conn: Any, job: dict, out_root: str, attempt: int, parent: int) -> None:
    _die_with_parent(parent)
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        record = run_job(job, out_root, lambda p: conn.send(("progress", p)), attempt=attempt)
        conn.send(("done", record))
    except KeyboardInterrupt:
        conn.send(("interrupted", None))
    except BaseException as exc:
        extra = {"segment": getattr(exc, "segment", None)}
        if isinstance(exc, SpeechError):
            extra["transient"] = exc.transient
        conn.send(("failed", (type(exc).__name__, getattr(exc, "reason", str(exc)), extra)))


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def _rebuild(name: str, message: str, extra: dict) -> BaseException:
    cls = _ERRORS.get(name)
    if cls is SpeechError:
        return SpeechError(message, extra.get("segment"), transient=bool(extra.get("transient")))
    if cls is InputError:
        return InputError(message, extra.get("segment"))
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
) -> dict:
    """``run_job`` in a child process of its own, stopped (with its ffmpeg and speech
    children) if it runs past ``time_limit`` seconds or this call is interrupted."""
    ctx = multiprocessing.get_context("spawn")
    ours, theirs = ctx.Pipe(duplex=False)
    child = ctx.Process(
        target=_child, args=(theirs, job, str(out_root), attempt, os.getpid()), daemon=True
    )
    child.start()
    theirs.close()
    deadline = None if time_limit is None else time.monotonic() + time_limit
    outcome: tuple[str, Any] | None = None
    try:
        while outcome is None:
            wait = 0.5 if deadline is None else max(0.0, min(0.5, deadline - time.monotonic()))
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
            elif deadline is not None and time.monotonic() >= deadline:
                _stop(child)
                _record_timeout(job, out_root, time_limit)
                raise JobTimeout(f"the job ran past its time limit of {time_limit:g} s")
            elif not child.is_alive() and not ours.poll():
                break
    finally:
        if child.is_alive():
            _stop(child)
        child.join()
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
    # SIGTERM first: the engine stops its ffmpeg and removes its partial files.
    with contextlib.suppress(ProcessLookupError):
        os.kill(child.pid, signal.SIGTERM)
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
