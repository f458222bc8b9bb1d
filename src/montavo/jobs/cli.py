"""The ``batch``, ``submit``, ``worker``, ``workers``, ``status`` and ``clean`` subcommands of
``montavo`` (and the queue's ``cancel``, ``requeue`` and ``forget``)."""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Callable
from typing import Any

from ..errors import UsageError

RUN_ERROR = 1


def _number[N: (int, float)](
    kind: Callable[[str], N], what: str, bounds: str, minimum: N, *, above: bool = False
) -> Callable[[str], N]:
    """An argparse type for a finite number of ``kind``, ``minimum`` or more (more than it if
    ``above``): ``what`` names it to text that is no such number, ``bounds`` to one outside."""

    def parse(text: str) -> N:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be {what}, not {text!r}") from None
        if not (value > minimum if above else value >= minimum) or value == float("inf"):
            # A whole number is told as read; any other as typed ("1e-400" reads as 0.0).
            told = value if kind is int else text
            raise argparse.ArgumentTypeError(f"must be {bounds}, not {told}")
        return value

    return parse


positive_int = _number(int, "a whole number", "at least 1", 1)
_count = _number(int, "a whole number", "0 or more", 0)
_seconds = _number(float, "a number of seconds", "a number of seconds above 0", 0.0, above=True)
_days = _number(float, "a number of days", "a number of days, 0 or more", 0.0)
_any_seconds = _number(float, "a number of seconds", "a number of seconds, 0 or more", 0.0)


def queue_name(text: str) -> str:
    from .queue import QueueNameError, check_queue

    try:
        return check_queue(text)
    except QueueNameError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _address(text: str) -> str:
    import ipaddress

    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be an IP address, not {text!r}") from None


def _port(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a port number, not {text!r}") from None
    if not 0 <= n <= 65535:
        raise argparse.ArgumentTypeError(f"must be a port number from 0 to 65535, not {n}")
    return n


def out_root(text: str) -> str:
    """A results root as given: a folder, or an ``s3://`` root checked now."""
    from ..errors import InputError
    from ..storage import Store, is_remote

    if is_remote(text):
        try:
            Store.parse(text)
        except InputError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
    return text


def _load(path: str) -> list[dict]:
    from .model import JobError, load_jobs

    try:
        return load_jobs(path)
    except JobError as exc:
        raise UsageError(f"{path}: {exc}") from None


BROKER_VARIABLE = "MONTAVO_BROKER"


def add_broker(parser: Any, required: bool = True, without: str = "jobs run here") -> None:
    """``--broker URL``, or ``--broker-file FILE`` (its first line), or ``$MONTAVO_BROKER``:
    the last two keep a password off the command line, where every local user sees it."""
    otherwise = "" if required else f"; without one, {without}"
    parser.add_argument("--broker", metavar="URL",
                        help="the Redis broker, redis://[:PASSWORD@]HOST:PORT/DB (default: "
                        f"${BROKER_VARIABLE}){otherwise}")  # fmt: skip
    parser.add_argument("--broker-file", metavar="FILE",
                        help="read the broker's URL from the first line of FILE")  # fmt: skip
    parser.set_defaults(broker_required=required)


def broker_of(args: Any) -> str | None:
    """The broker's URL from the command line, its file or the environment."""
    if args.broker is not None and args.broker_file is not None:
        raise UsageError("give --broker or --broker-file, not both")
    if args.broker_file is not None:
        try:
            with open(args.broker_file, encoding="utf-8") as f:
                url = f.readline().strip()
        except (OSError, UnicodeDecodeError) as exc:
            raise UsageError(f"cannot read the broker file {args.broker_file}: {exc}") from None
        if not url:
            raise UsageError(f"the broker file {args.broker_file} is empty")
        return url
    if args.broker is not None and _has_password(args.broker):
        print("montavo: warning: --broker carries a password, which any user of this machine "
              "can read from the process list (ps); give it with --broker-file or "
              f"${BROKER_VARIABLE} instead", file=sys.stderr)  # fmt: skip
    url = args.broker or os.environ.get(BROKER_VARIABLE) or None
    if url is None and args.broker_required:
        raise UsageError(f"name the broker with --broker, --broker-file or ${BROKER_VARIABLE}")
    return url


def _has_password(url: str) -> bool:
    import urllib.parse

    try:
        return bool(urllib.parse.urlsplit(url).password)
    except ValueError:
        return False


def add_trust(parser: Any, strict: bool) -> None:
    """What the jobs may reach; ``strict`` (a worker): only what is granted here."""
    from .trust import WEB_CHOICES

    if strict:
        none = {"media": "no local files", "bucket": "none", "web": "off",
                "service": "only the worker's own"}  # fmt: skip
    else:
        none = {"media": "any file", "bucket": "any", "web": "any",
                "service": "any, with no key sent"}  # fmt: skip
    group = parser.add_argument_group("what jobs may reach")
    group.add_argument("--media-root", metavar="DIR",
                       help="local sources, segments files, music and cache folders only under "
                       f"DIR (default: {none['media']})")  # fmt: skip
    group.add_argument("--bucket", action="append", metavar="NAME", dest="buckets",
                       help="a bucket s3:// sources may come from; repeat for more (default: "
                       f"{none['bucket']})")  # fmt: skip
    group.add_argument("--web-sources", choices=WEB_CHOICES, metavar="off|public|any",
                       help="http(s) sources: none, to public addresses only (private, loopback "
                       "and link-local refused after DNS and on every redirect), or any "
                       f"(default: {none['web']})")  # fmt: skip
    group.add_argument("--allow-service", action="append", metavar="ORIGIN", dest="services",
                       help="a speech or download service a job may name besides the ones "
                       f"below; repeat for more (default: {none['service']})")  # fmt: skip
    group.add_argument("--speech-api", metavar="ORIGIN",
                       help="the speech service for jobs that name none; $MONTAVO_SPEECH_KEY "
                       "is sent to it and nowhere else (default: the bundled voice)")  # fmt: skip
    group.add_argument("--speech-protocol", choices=("montavo", "openai"),
                       help="what --speech-api speaks (default montavo)")  # fmt: skip
    group.add_argument("--download-api", metavar="ORIGIN",
                       help="the download service for jobs that name none (default: fetch "
                       "here)")  # fmt: skip
    group.add_argument(
        "--download-site",
        metavar="ORIGIN",
        help="the download service's web front end (default: its API origin)",
    )
    parser.set_defaults(trust_strict=strict)


def trust_of(args: Any) -> Any:
    from ..errors import InputError
    from .trust import Trust

    key = os.environ.get("MONTAVO_SPEECH_KEY") or None
    if key and args.speech_api is None:
        print("montavo: warning: $MONTAVO_SPEECH_KEY is set but no --speech-api names the "
              "service it is for, so it is sent nowhere", file=sys.stderr)  # fmt: skip
    try:
        return Trust.of(strict=args.trust_strict, media_root=args.media_root,
                        buckets=args.buckets, web=args.web_sources, services=args.services,
                        speech_key=key, speech_api=args.speech_api,
                        speech_protocol=args.speech_protocol, download_api=args.download_api,
                        download_site=args.download_site)  # fmt: skip
    except InputError as exc:
        raise UsageError(str(exc)) from None


def _broker_failed(exc: Exception) -> int:
    print(f"montavo: error: {exc}", file=sys.stderr)
    return RUN_ERROR


def cmd_batch(args: argparse.Namespace) -> int:
    from rich.console import Console
    from rich.progress import BarColumn, Progress, TextColumn, TimeElapsedColumn

    from .batch import default_jobs, run_batch
    from .runner import overall

    jobs = _load(args.jobs_file)
    trust = trust_of(args)
    n = args.jobs or default_jobs()
    console = Console(stderr=True)
    bars: dict[str, Any] = {}
    with Progress(
        TextColumn("{task.description}"), BarColumn(), TextColumn("{task.percentage:>3.0f}%"),
        TextColumn("{task.fields[stage]}"), TimeElapsedColumn(), console=console,
        disable=args.quiet, transient=False,
    ) as progress:  # fmt: skip
        total = progress.add_task(f"batch ({n} at a time)", total=len(jobs), stage="")

        def on_event(what: str, job: dict, detail: Any) -> None:
            i = job["id"]
            if what == "start":
                bars[i] = progress.add_task(f"  {i}", total=1.0, stage="starting")
            elif what == "progress" and i in bars:
                stage = detail.get("stage", "")
                if "fraction" in detail:
                    progress.update(bars[i], completed=overall(stage, detail["fraction"]),
                                    stage=stage)  # fmt: skip
            elif what in ("done", "failed", "skipped"):
                if i in bars:
                    progress.remove_task(bars.pop(i))
                progress.advance(total)
                if what == "failed":
                    progress.console.print(f"montavo: job {i} failed: {detail}")

        result = run_batch(jobs, args.out_root, jobs_at_once=n, time_limit=args.time_limit,
                           on_event=on_event, trust=trust)  # fmt: skip
    print(
        f"montavo batch: {len(result['done'])} done, {len(result['skipped'])} already done, "
        f"{len(result['failed'])} failed; results in {args.out_root}"
    )
    return RUN_ERROR if result["failed"] else 0


def cmd_submit(args: argparse.Namespace) -> int:
    from .model import JobError
    from .queue import BrokerError, submit
    from .routing import load_routed

    try:
        routed = load_routed(args.jobs_file)
    except JobError as exc:
        raise UsageError(f"{args.jobs_file}: {exc}") from None
    jobs = [job | how for job, how in routed]
    try:
        ids = submit(jobs, broker_of(args), queue=args.queue, distribute=args.distribute)
    except BrokerError as exc:
        return _broker_failed(exc)
    for i in ids:
        print(i)
    return 0


def cmd_worker(args: argparse.Namespace) -> int:
    from .queue import QUEUE, BrokerError, shown, work

    url = broker_of(args)
    trust = trust_of(args)

    queues = args.queues or [QUEUE]

    def ready() -> None:
        named = "" if queues == [QUEUE] else f" (queue{'s' if len(queues) > 1 else ''} " \
            f"{', '.join(queues)})"  # fmt: skip
        print(f"montavo worker: {args.processes} process(es) taking jobs{named} from "
              f"{shown(url)} into {args.out_root}", flush=True)  # fmt: skip

    def on_metrics(host: str, port: int) -> None:
        shown_host = f"[{host}]" if ":" in host else host
        print(f"montavo worker: metrics on http://{shown_host}:{port}/metrics", flush=True)

    if args.backoff_min > args.backoff_max:
        raise UsageError("--backoff-min must be at most --backoff-max")
    metrics = None if args.metrics_port is None else (args.metrics_host, args.metrics_port)
    try:
        stopped = work(url, args.out_root, processes=args.processes,
                       time_limit=args.time_limit, trust=trust, ready=ready, queues=queues,
                       retries=args.retries, backoff=(args.backoff_min, args.backoff_max),
                       metrics=metrics, on_metrics=on_metrics, keep_records=args.keep_records,
                       seen_for=args.worker_ttl,
                       upload_retry_for=args.upload_retry_for,
                       distribute_from=args.distribute_from)  # fmt: skip
    except BrokerError as exc:
        return _broker_failed(exc)
    print(f"montavo worker: {_stopped_text(stopped)}")
    return 0


def _stopped_text(stopped: list[dict]) -> str:
    if not stopped:
        return "stopped (idle)"
    said = []
    for requeued, then in ((True, "went back on the queue"),
                           (False, "had its last try and failed")):  # fmt: skip
        ids = [s["id"] for s in stopped if s["requeued"] is requeued]
        if ids:
            said.append(f"job{'s' if len(ids) > 1 else ''} {', '.join(ids)} {then}")
    return "stopped; " + "; ".join(said)


def _line(s: dict) -> str:
    state = s.get("state", "unknown")
    text = f"{s['id']}  {state}"
    if state in ("running", "retrying") and s.get("stage"):
        fraction = s.get("fraction")
        text += f"  {s['stage']}" + (f" {fraction:.0%}" if isinstance(fraction, float) else "")
        left = s.get("seconds_left")
        if state == "running" and isinstance(left, int | float):
            text += f", {left:.0f} s left"
    upload = s.get("upload")
    if state == "running" and s.get("stage") == "upload" and isinstance(upload, dict):
        # The store is away: the render is kept and only its upload is tried again.
        wait = max(0.0, float(upload.get("next_try") or 0) - time.time())
        text += f", upload try {upload.get('tries')} failed, next in {wait:.0f} s"
    if s.get("attempt"):
        text += f"  attempt {s['attempt']}"
    if s.get("worker") and state not in ("queued", "cancelled"):
        # A queued job's worker is the one before; a lost one is the worker that went silent.
        text += f"  worker {s['worker']}"
    if state == "done" and s.get("result"):
        text += f"  result {s['result']}"
    if s.get("error") and state != "done":
        text += f"  error: {s['error'].get('message')}"
    return text


def _as_json(s: dict) -> str:
    from .runner import overall

    state = s.get("state", "unknown")
    shown = {"id": s["id"], "state": state, "attempt": s.get("attempt"),
             "worker": s.get("worker"), "stage": s.get("stage"),
             "progress": overall(s.get("stage"), s.get("fraction")),
             "seconds_left": s.get("seconds_left") if state == "running" else None,
             "result": s.get("result") if state == "done" else None,
             "error": s.get("error") if state != "done" else None,
             # A failed send of a kept render: its tries, next try (epoch seconds) and error.
             "upload": s.get("upload") if state == "running" else None,
             "queue": s.get("queue")}  # fmt: skip
    return json.dumps(shown, ensure_ascii=False)


def cmd_status(args: argparse.Namespace) -> int:
    from .queue import FINAL_STATES, BrokerError, status, wait_for

    shown = _as_json if args.json else _line
    try:
        if args.wait:
            shown_last: dict[str, str] = {}

            def on_update(states: list[dict]) -> None:
                for s in states:
                    line = shown(s)
                    if shown_last.get(s["id"]) != line:
                        shown_last[s["id"]] = line
                        print(line, flush=True)

            states = wait_for(broker_of(args), args.ids, timeout=args.timeout, on_update=on_update)
        else:
            states = status(broker_of(args), args.ids)
            for s in states:
                print(shown(s))
        if not states and not args.json:
            print("no jobs")
        sys.stdout.flush()
    except BrokerError as exc:
        return _broker_failed(exc)
    except BrokenPipeError:
        # Its reader has gone (`montavo status | head -1`): the rest is not wanted, and the
        # interpreter must not fail writing it at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    left = [s for s in states if s.get("state") not in FINAL_STATES]
    if args.wait and left:
        print(f"montavo status: gave up waiting after {args.timeout:g} s; {len(left)} of "
              f"{len(states)} jobs not ended", file=sys.stderr)  # fmt: skip
    return 0 if all(s.get("state") == "done" for s in states) else RUN_ERROR


def _worker_line(w: dict) -> str:
    jobs = ", ".join(w["jobs"]) if w["jobs"] else "idle"
    queues = ", ".join(w["queues"] or [])
    return (f"{w['host']}:{w['pid']}  {w['processes']} process(es) of {w['cores']} cores  "
            f"queues {queues}  jobs {jobs}  beat {w['beat_age']:.1f} s ago")  # fmt: skip


def cmd_workers(args: argparse.Namespace) -> int:
    from .queue import BrokerError, workers

    try:
        live = workers(broker_of(args))
    except BrokerError as exc:
        return _broker_failed(exc)
    for w in live:
        print(json.dumps(w, ensure_ascii=False) if args.json else _worker_line(w))
    if not live and not args.json:
        print("no workers")
    return 0


def cmd_forget(args: argparse.Namespace) -> int:
    from . import queue

    if args.older_than is None:
        if not args.ids:
            raise UsageError("name the jobs to forget, or give --older-than DAYS")
        return _clearing("forget")(args)
    if args.ids:
        raise UsageError("give job ids or --older-than, not both")
    try:
        gone = queue.forget_older(broker_of(args), args.older_than)
    except queue.BrokerError as exc:
        return _broker_failed(exc)
    for i in gone:
        print(f"{i}  forgotten")
    if not gone:
        print(f"no ended job older than {args.older_than:g} days")
    return 0


def cmd_clean(args: argparse.Namespace) -> int:
    from . import scratch
    from .queue import BrokerError, Status, broker, keeps

    url = broker_of(args)
    b = None
    if url is not None:
        try:
            b = broker(url)
        except BrokerError as exc:
            return _broker_failed(exc)
    try:
        found = scratch.clean(None if b is None else keeps(Status(b.client)), args.dry_run)
    finally:
        if b is not None:
            b.close()
    verb = "would remove" if args.dry_run else "removed"
    for path, why in found:
        print(f"{verb} {path}: {why}")
    if not found:
        print(f"nothing to remove in {scratch.private()}")
    return 0


def _clearing(verb: str) -> Any:
    def run(args: argparse.Namespace) -> int:
        from . import queue

        try:
            said = getattr(queue, verb)(broker_of(args), args.ids)
        except queue.BrokerError as exc:
            return _broker_failed(exc)
        for i, outcome in said.items():
            print(f"{i}  {outcome}")
        wanted = {"cancel": "cancelled", "requeue": "requeued", "forget": "forgotten"}[verb]
        return 0 if all(o == wanted for o in said.values()) else RUN_ERROR

    return run


def add_subcommands(sub: Any) -> None:
    from .runner import DEFAULT_TIME_LIMIT

    batch = sub.add_parser(
        "batch",
        help="make every recap of a jobs file on this machine",
        description="Run every job of JOBS.jsonl here, N at a time, each into OUT_ROOT/<id>/. "
        "Jobs already done are skipped, so a stopped batch goes on where it stopped.",
    )
    batch.add_argument("jobs_file", metavar="JOBS.jsonl", help="the jobs, one JSON object a line")
    batch.add_argument("--out-root", required=True, metavar="DIR", type=out_root,
                       help="where results go: a folder, or s3://BUCKET/PREFIX")  # fmt: skip
    batch.add_argument("--jobs", type=positive_int, metavar="N",
                       help="jobs at once (default: a job per four cores)")  # fmt: skip
    batch.add_argument("--time-limit", type=_seconds, metavar="SECONDS",
                       help="stop a job that runs longer (default: none)")  # fmt: skip
    batch.add_argument("--quiet", action="store_true", help="show no progress")
    add_trust(batch, strict=False)
    batch.set_defaults(run=cmd_batch, exact=False)

    submit = sub.add_parser(
        "submit", help="put jobs on the queue", description="Enqueue every job of JOBS.jsonl "
        "and print their ids. A malformed line is refused before anything is enqueued.",
    )  # fmt: skip
    submit.add_argument("jobs_file", metavar="JOBS.jsonl", help="the jobs, one JSON object a line")
    add_broker(submit)
    submit.add_argument(
        "--queue",
        type=queue_name,
        default="montavo",
        metavar="NAME",
        help='the queue for jobs whose "queue" names none (default montavo)',
    )
    submit.add_argument(
        "--distribute",
        action="store_true",
        help="make each job's picture in parts over every worker of its queue, as a job's "
        '"distribute": true does; for long recaps (see the README)',
    )
    submit.set_defaults(run=cmd_submit)

    worker = sub.add_parser(
        "worker", help="take jobs from the queue",
        description="Run worker processes that take jobs from the queue, each into "
        "OUT_ROOT/<id>/ (a folder every worker reaches, or a bucket), until Ctrl-C or SIGTERM.",
    )  # fmt: skip
    add_broker(worker)
    worker.add_argument("--out-root", required=True, metavar="DIR", type=out_root,
                        help="where results go: a folder, or s3://BUCKET/PREFIX")  # fmt: skip
    worker.add_argument("--processes", type=positive_int, default=1, metavar="N",
                        help="worker processes, one job each at a time (default 1)")  # fmt: skip
    worker.add_argument("--time-limit", type=_seconds, default=DEFAULT_TIME_LIMIT,
                        metavar="SECONDS", help="stop a job that runs longer, with its ffmpeg "
                        f"and speech children (default {DEFAULT_TIME_LIMIT:g})")  # fmt: skip
    steer = worker.add_argument_group("steering")
    steer.add_argument("--queue", action="append", type=queue_name, dest="queues",
                       metavar="NAME", help="take jobs from this queue; repeat for more "
                       "(default: montavo, the queue of jobs that name none)")  # fmt: skip
    steer.add_argument("--retries", type=_count, default=3, metavar="N",
                       help="tries after the first for a job that failed on something passing "
                       "(default 3)")  # fmt: skip
    steer.add_argument("--backoff-min", type=_seconds, default=2.0, metavar="SECONDS",
                       help="the wait before a job's first retry, doubled for each next "
                       "(default 2)")  # fmt: skip
    steer.add_argument("--backoff-max", type=_seconds, default=60.0, metavar="SECONDS",
                       help="the longest wait between tries (default 60)")  # fmt: skip
    steer.add_argument("--metrics-port", type=_port, metavar="PORT",
                       help="serve Prometheus metrics on this port, 0 for any free one "
                       "(default: none served)")  # fmt: skip
    steer.add_argument("--metrics-host", type=_address, default="127.0.0.1", metavar="ADDRESS",
                       help="the address metrics are served on (default 127.0.0.1)")  # fmt: skip
    steer.add_argument("--keep-records", type=_days, default=30.0, metavar="DAYS",
                       help="remove records of jobs ended more than DAYS ago, 0 to keep them "
                       "for ever (default 30)")  # fmt: skip
    steer.add_argument("--worker-ttl", type=_seconds, metavar="SECONDS",
                       help="how long this worker stays in `montavo workers` after its last "
                       "beat, as when it is killed (default 10)")  # fmt: skip
    # Outages
    from .runner import DEFAULT_UPLOAD_RETRY_FOR

    worker.add_argument("--upload-retry-for", type=_seconds, default=DEFAULT_UPLOAD_RETRY_FOR,
                        metavar="SECONDS",
                        help="send a made result whose upload failed again, its render kept, "
                        f"for this long before the job's next try (default "
                        f"{DEFAULT_UPLOAD_RETRY_FOR:g})")  # fmt: skip
    from .distribute import DISTRIBUTE_FROM

    worker.add_argument("--distribute-from", type=_any_seconds, default=DISTRIBUTE_FROM,
                        metavar="SECONDS",
                        help="spread a distributed job's parts over the queue's workers only "
                        "when its picture is at least this long and it has more parts than "
                        f"this machine makes at once (default {DISTRIBUTE_FROM:g}; else it is "
                        "made here alone)")  # fmt: skip
    add_trust(worker, strict=True)
    worker.set_defaults(run=cmd_worker, exact=False)

    status = sub.add_parser(
        "status", help="show the jobs' states",
        description="Show each job's state and progress (all jobs when no ID is given).",
    )  # fmt: skip
    status.add_argument("ids", nargs="*", metavar="ID", help="job ids (default: all)")
    add_broker(status)
    status.add_argument("--wait", action="store_true",
                        help="show changes until every job is done or failed for good")  # fmt: skip
    status.add_argument("--json", action="store_true",
                        help="one JSON object a line for each job: id, state, attempt, worker, "
                        "stage, progress (0 to 1), seconds_left, result, error")  # fmt: skip
    status.add_argument("--timeout", type=_seconds, metavar="SECONDS",
                        help="with --wait: give up after this long (exit status 1; "
                        "default: wait as long as it takes)")  # fmt: skip
    status.set_defaults(run=cmd_status)
    listed = sub.add_parser(
        "workers", help="show the live workers",
        description="Show each live worker: its machine and pid, processes, queues, the jobs "
        "it makes now and its last beat. A killed worker drops off within seconds.",
    )  # fmt: skip
    add_broker(listed)
    listed.add_argument("--json", action="store_true",
                        help="one JSON object a line for each worker: host, pid, processes, "
                        "cores, queues, jobs, beat, beat_age, started, names")  # fmt: skip
    listed.set_defaults(run=cmd_workers)
    clearing = []
    for verb, short, says in (
        ("cancel", "stop jobs", "Cancel jobs: a waiting job at once, a running one by its "
         "worker, which stops its ffmpeg; the job is recorded as cancelled."),
        ("requeue", "put jobs back on the queue", "Put failed, cancelled or lost jobs back on "
         "the queue, as they were submitted."),
        ("forget", "remove jobs' records", "Remove jobs' records from the broker (their "
         "results stay); a running job must be cancelled first."),
    ):  # fmt: skip
        command = sub.add_parser(verb, help=short, description=says)
        command.add_argument("ids", nargs="*" if verb == "forget" else "+", metavar="ID",
                             help="job ids")  # fmt: skip
        add_broker(command)
        command.set_defaults(run=_clearing(verb))
        clearing.append(command)
    clearing[-1].add_argument("--older-than", type=_days, metavar="DAYS",
                              help="instead of ids: every job done, failed or cancelled more "
                              "than DAYS ago")  # fmt: skip
    clearing[-1].set_defaults(run=cmd_forget)
    clean = sub.add_parser(
        "clean", help="remove what dead workers left on this machine",
        description="Remove what dead job processes of this user left on this machine: their "
        "working folders, and staged results no try still needs (with a broker, each staged "
        "result's job record decides; without one, only unfinished ones go). One line each.",
    )  # fmt: skip
    clean.add_argument("--dry-run", action="store_true", help="only list what would go")
    add_broker(clean, required=False, without="every staged result whole is kept")
    clean.set_defaults(run=cmd_clean)
    for command in (batch, submit, worker, status, listed, *clearing, clean):
        command.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                             help="show tracebacks of failures")  # fmt: skip
