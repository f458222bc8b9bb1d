"""A job: one recap's inputs as a JSON object, and a jobs file of them, one a line."""

from __future__ import annotations

import hashlib
import json
import os
import re
import urllib.parse
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..errors import InputError
from ..options import BY_NAME, JOB, OPTIONS

# The command's negative switches, as a job may spell them (no_cover, no_cache, no_hardware).
_NEGATED = {o.flag.removeprefix("--").replace("-", "_"): o.name
            for o in OPTIONS if o.kind == "flag" and o.default}  # fmt: skip
_ID = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,63}")


class JobError(InputError):
    """A job refused before any work; ``line`` is its line in the jobs file, when from one."""

    def __init__(self, message: str, line: int | None = None) -> None:
        self.line = line
        super().__init__(f"line {line}: {message}" if line is not None else message)


def job_id(job: dict[str, Any]) -> str:
    """The id made from the job's content, so the same job submitted twice is one job."""
    body = {k: v for k, v in job.items() if k != "id"}
    canonical = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    # A lone surrogate (a JSON escape can carry one) is refused later, with its segment's
    # number; the id must not fail first.
    return hashlib.sha256(canonical.encode("utf-8", "surrogatepass")).hexdigest()[:16]


def _local_path(value: str, base: Path | None) -> str:
    """A relative local path read against the jobs file's folder, not a worker's."""
    if base is None or urllib.parse.urlsplit(value).scheme or os.path.isabs(value):
        return value
    return str((base / value).resolve())


def parse_job(obj: object, *, base: Path | None = None, line: int | None = None) -> dict:
    """The job checked and normalised: options under the engine's names, relative paths made
    absolute against ``base``, and its ``id``."""
    if not isinstance(obj, dict):
        raise JobError(f"a job must be a JSON object, not {type(obj).__name__}", line)
    job: dict[str, Any] = {}
    for raw_key, value in obj.items():
        key = raw_key.replace("-", "_")
        if key in _NEGATED:
            if not isinstance(value, bool):
                raise JobError(f"{raw_key!r} must be true or false", line)
            key, value = _NEGATED[key], not value
        if key in job:
            raise JobError(f"{raw_key!r} is given twice", line)
        job[key] = value
    source = job.pop("source", None)
    if not isinstance(source, str) or not source.strip():
        raise JobError("'source' must be a non-empty string (a path or URL of the video)", line)
    segments = job.pop("segments", None)
    if isinstance(segments, str) and segments.strip():
        segments = _local_path(segments, base)
    elif isinstance(segments, list):
        from ..engine import check_count

        try:
            check_count(segments)
        except InputError as exc:
            raise JobError(exc.reason, line) from None
        for n, seg in enumerate(segments, 1):
            if not isinstance(seg, dict):
                raise JobError(f"segment {n} is not an object", line)
    else:
        raise JobError("'segments' must be the list of segments or the path of its file", line)
    given_id = job.pop("id", None)
    options: dict[str, Any] = {}
    for key, value in job.items():
        option = BY_NAME.get(key)
        if option is None or JOB not in option.where:
            raise JobError(f"unknown option {key!r}", line)
        try:
            option.check(value)  # refused now, not when a worker takes the job
        except InputError as exc:
            raise JobError(exc.reason, line) from None
        if option.kind == "path" and isinstance(value, str):
            value = _local_path(value, base)
        options[key] = value  # as given: the job's id is made from what it says
    parsed = {"source": _local_path(source, base), "segments": segments, "options": options}
    if given_id is None:
        parsed["id"] = job_id(parsed)
    elif isinstance(given_id, str) and _ID.fullmatch(given_id):
        parsed["id"] = given_id
    else:
        raise JobError(
            "'id' must be 1 to 64 letters, digits, '.', '_' or '-', not starting with '.' or '-'",
            line,
        )
    return parsed


def check_inputs(job: dict, line: int | None = None) -> None:
    """What ``recap`` refuses before any work and can be known without the source: every
    segment's times and narration (its length included) and the options together. A segments
    file is read when it is here; one only the workers have is read there."""
    from ..engine import check_segments, load_segments
    from ..options import RecapOptions

    segments = job["segments"]
    try:
        if isinstance(segments, str):
            if not os.path.isfile(segments):
                return
            segments = load_segments(segments)
        check_segments(segments)
        RecapOptions.from_mapping(job["options"])
    except InputError as exc:
        raise JobError(str(exc), line) from None


def read_jobs[R](
    path: str | os.PathLike[str], route: Callable[[dict, int], R]
) -> list[tuple[dict, R]]:
    """Every job of a JSON Lines file, checked, with what ``route`` takes from its line: it is
    given each job object and its line number before the job is parsed, and pops the fields
    that say where the job goes rather than what it makes. The first fault is refused with its
    line number before any job is used. Blank lines are skipped; a job given twice (with the
    same route) is kept once."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise JobError(f"jobs file not found: {path}") from None
    except UnicodeDecodeError as exc:
        raise JobError(f"jobs file is not UTF-8 text: {path} ({exc.reason})") from None
    except OSError as exc:
        raise JobError(f"cannot read the jobs file {path}: {exc.strerror}") from None
    base = path.resolve().parent
    jobs: dict[str, tuple[dict, R]] = {}
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            obj = json.loads(line)
        except json.JSONDecodeError as exc:
            raise JobError(f"not valid JSON: {exc.msg} (column {exc.colno})", n) from None
        except RecursionError:
            raise JobError("the job nests too deeply", n) from None
        # A line that is no object has no field to route, and parse_job refuses it.
        routed = route(obj if isinstance(obj, dict) else {}, n)
        job = parse_job(obj, base=base, line=n)
        check_inputs(job, n)
        seen = jobs.get(job["id"])
        if seen is not None and seen != (job, routed):
            raise JobError(f"id {job['id']!r} is already used by another job", n)
        jobs[job["id"]] = (job, routed)
    if not jobs:
        raise JobError(f"jobs file holds no job: {path}")
    return list(jobs.values())


def load_jobs(path: str | os.PathLike[str]) -> list[dict]:
    """Every job of a JSON Lines file, checked; the first fault is refused with its line
    number before any job is used. Blank lines are skipped; a job given twice is kept once."""
    return [job for job, _ in read_jobs(path, lambda obj, line: None)]


def as_job(obj: object) -> dict:
    """A job as the functions take it: a job object as written in a jobs file, or one already
    normalised by ``parse_job``, checked either way."""
    if isinstance(obj, dict) and set(obj) == {"source", "segments", "options", "id"}:
        options = obj["options"]
        if not isinstance(options, dict):
            raise JobError("'options' must be an object")
        obj = {**options, "source": obj["source"], "segments": obj["segments"], "id": obj["id"]}
    return parse_job(obj)
