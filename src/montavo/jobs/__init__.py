"""Many recaps: jobs, the local batch runner and the job queue (Dramatiq on Redis).

The batch runner and the queue's workers call the same function, ``run_job``, with the same job
object; each result goes to ``OUT_ROOT/<id>/`` beside a ``job.json`` record. The queue's names
load on first use, so the batch runner needs no Dramatiq.
"""

from typing import Any

from .batch import default_jobs, run_batch
from .model import JobError, as_job, job_id, load_jobs, parse_job
from .runner import JobBusy, JobTimeout, is_done, read_record, run_isolated, run_job

__all__ = [
    "BrokerError",
    "JobBusy",
    "JobError",
    "JobTimeout",
    "as_job",
    "default_jobs",
    "is_done",
    "job_id",
    "load_jobs",
    "parse_job",
    "read_record",
    "run_batch",
    "run_isolated",
    "run_job",
    "status",
    "submit",
    "wait_for",
    "work",
]

_QUEUE_NAMES = ("BrokerError", "status", "submit", "wait_for", "work")


def __getattr__(name: str) -> Any:
    if name in _QUEUE_NAMES:
        from . import queue

        return getattr(queue, name)
    raise AttributeError(f"module 'montavo.jobs' has no attribute {name!r}")
