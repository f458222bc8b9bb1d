"""A jobs file for the queue: each job as ``load_jobs`` reads it, with how it is routed: the
queue its ``"queue"`` field names (absent: the one ``submit`` is given) and whether its
``"distribute"`` field spreads its picture over the queue's workers. Neither changes what the
job makes, so neither is part of the job or its id."""

from __future__ import annotations

import os

from .model import JobError, read_jobs


def load_routed(path: str | os.PathLike[str]) -> list[tuple[dict, dict]]:
    """Every job of a JSON Lines file with its routing fields (``queue``, ``distribute``, each
    only where the line gives it), checked as ``load_jobs`` checks them; a queue's name that
    cannot be one, or a ``distribute`` that is not true or false, is refused with its line."""
    from .queue import QueueNameError, check_queue

    def route(obj: dict, line: int) -> dict:
        found = {}
        if "queue" in obj:
            try:
                found["queue"] = check_queue(obj.pop("queue"))
            except QueueNameError as exc:
                raise JobError(str(exc), line) from None
        if "distribute" in obj:
            spread = obj.pop("distribute")
            if not isinstance(spread, bool):
                raise JobError("'distribute' must be true or false", line)
            found["distribute"] = spread
        return found

    return read_jobs(path, route)
