"""A jobs file for the queue: each job as ``load_jobs`` reads it, with the queue its
``"queue"`` field names (None: the one ``submit`` is given). The queue is where a job waits, not
what it makes, so it is no part of the job or its id."""

from __future__ import annotations

import os

from .model import JobError, read_jobs


def load_routed(path: str | os.PathLike[str]) -> list[tuple[dict, str | None]]:
    """Every job of a JSON Lines file with its queue, checked as ``load_jobs`` checks them; a
    queue's name that cannot be one is refused with its line."""
    from .queue import QueueNameError, check_queue

    def route(obj: dict, line: int) -> str | None:
        if "queue" not in obj:
            return None
        try:
            return check_queue(obj.pop("queue"))
        except QueueNameError as exc:
            raise JobError(str(exc), line) from None

    return read_jobs(path, route)
