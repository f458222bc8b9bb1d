"""A jobs file for the queue: each job as ``load_jobs`` reads it, with the queue its
``"queue"`` field names (None: the one ``submit`` is given). The queue is where a job waits, not
what it makes, so it is no part of the job or its id."""

from __future__ import annotations

import json
import os
from pathlib import Path

from .model import JobError, check_inputs, parse_job


def load_routed(path: str | os.PathLike[str]) -> list[tuple[dict, str | None]]:
    """Every job of a JSON Lines file with its queue, checked as ``load_jobs`` checks them; a
    queue's name that cannot be one is refused with its line."""
    from .queue import QueueNameError, check_queue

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
    jobs: dict[str, tuple[dict, str | None]] = {}
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            obj = json.loads(line)
        except json.JSONDecodeError as exc:
            raise JobError(f"not valid JSON: {exc.msg} (column {exc.colno})", n) from None
        except RecursionError:
            raise JobError("the job nests too deeply", n) from None
        queue = None
        if isinstance(obj, dict) and "queue" in obj:
            try:
                queue = check_queue(obj.pop("queue"))
            except QueueNameError as exc:
                raise JobError(str(exc), n) from None
        job = parse_job(obj, base=base, line=n)
        check_inputs(job, n)
        seen = jobs.get(job["id"])
        if seen is not None and seen != (job, queue):
            raise JobError(f"id {job['id']!r} is already used by another job", n)
        jobs[job["id"]] = (job, queue)
    if not jobs:
        raise JobError(f"jobs file holds no job: {path}")
    return list(jobs.values())
