"""The job queue: Dramatiq with a Redis broker. ``submit`` enqueues jobs, ``work`` runs
workers that take them, ``status`` reads each job's state, kept in Redis; ``cancel``,
``requeue`` and ``forget`` clear a stuck job.

Each job's record in Redis is the truth about it; a message only asks for the job to be made
and carries a ticket that must still be the record's when a worker takes it. A worker beats
for the job it runs every ``BEAT_S`` seconds; a running job not beaten for ``LOST_AFTER``
seconds is shown as ``worker lost``, and every worker checks every ``CHECK_S`` seconds for
such jobs and sends them again with a new ticket, so a killed worker's job runs elsewhere
within about ``REQUEUE_BOUND`` seconds. A try to come (a retry, or a job its stopped worker put
back) waits in its record's ``due`` time, and the same sweep sends it when due. A worker's status
writes never stop its render: while Redis is away they are kept and written when it is back.
"""

from __future__ import annotations

import contextlib
import json
import logging
import multiprocessing
import os
import re
import signal
import socket
import threading
import time
import urllib.parse
import uuid
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

from ..errors import RecapError
from ..storage import Store, is_remote
from . import cores, scratch
from .model import JobError, as_job, check_inputs
from .runner import (
    DEFAULT_TIME_LIMIT,
    DEFAULT_UPLOAD_RETRY_FOR,
    JobBusy,
    JobStopped,
    _die_with_parent,
    _full,
    blocking_stops,
    run_isolated,
    stops_handled,
    take_stops,
    transient,
)
from .trust import Trust

QUEUE = "montavo"  # the queue of jobs that name none, and of workers that serve none
# A queue's name: Dramatiq keeps its delay and dead-letter queues under the name and a dot.
QUEUE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,63}")
ACTOR = "montavo_job"
BEAT_S = 2.0
LOST_AFTER = 10.0  # seconds without a beat: five beats missed
CHECK_S = 2.0
TIDY_S = 30.0  # how often a worker removes what dead processes left on its machine
REQUEUE_BOUND = LOST_AFTER + CHECK_S + 2.0  # seconds: found lost, sent again, taken, with room
# Dramatiq's own heartbeat, by which it puts a silent worker's messages back; montavo's beat
# finds a lost job first, so a message put back by Dramatiq is a stale copy.
HEARTBEAT_MS = 30_000
POLL_MS = 100
MAX_RETRIES = 3
KEEP_RECORDS_DAYS = 30.0  # how long a worker keeps final records, unless told otherwise
EXPIRE_S = 3600.0  # how often a worker removes final records past their days
MIN_BACKOFF_MS, MAX_BACKOFF_MS = 2_000, 60_000
_STATUS = "montavo:job:"
_IDS = "montavo:jobs"
_ACTIVE = "montavo:active"
# When the sweepers last reached Redis, and since when they have reached it without a gap: a
# beat is missed only while Redis can take it, so silence is counted from the later of the two.
_SWEPT = "montavo:swept"
_UP = "montavo:up"
GAP_S = 3 * CHECK_S  # no sweep for this long: Redis was away (or no worker ran)
CANCEL_POLL_S = 0.25  # how often a worker asks whether its running job was cancelled
FINAL_STATES = ("done", "failed", "cancelled")
ACTIVE_STATES = ("queued", "retrying", "running")
log = logging.getLogger("montavo.worker")


class BrokerError(RecapError):
    """The broker cannot be reached or its URL cannot be read."""


class QueueNameError(RecapError):
    """A queue's name that cannot be one."""


def check_queue(name: object) -> str:
    """``name`` if it can name a queue: 1 to 64 letters, digits, '_' or '-', not starting with
    '_' or '-'."""
    if not isinstance(name, str) or not QUEUE_NAME.fullmatch(name):
        raise QueueNameError(f"a queue's name must be 1 to 64 letters, digits, '_' or '-', not "
                             f"starting with '_' or '-': not {name!r}")  # fmt: skip
    return name


class JobInterrupted(RecapError):
    """The worker was stopped while the job ran; it goes back on the queue."""


class JobFailed(RecapError):
    """The job failed for good and its status says why: Dramatiq gives its message up as an
    expected end (``throws``), with no traceback logged and no retry."""


def shown(url: str) -> str:
    """The broker's URL as it may be shown: never its password."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or "localhost"
    if ":" in host:
        host = f"[{host}]"
    try:
        port = parts.port or 6379
    except ValueError:
        port = "?"
    return f"{parts.scheme}://{host}:{port}{parts.path}"


def _check_url(url: str) -> None:
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("redis", "rediss"):
        raise BrokerError(f"the broker must be a redis:// or rediss:// URL, not {shown(url)}")
    try:
        parts.port  # noqa: B018
    except ValueError:
        raise BrokerError(f"the broker URL has a port that is not a number: {shown(url)}") from None


def broker(url: str, queues: Iterable[str] = ()) -> Any:
    """A Redis broker for ``url``, checked to answer, with montavo's actor declared on it, and
    ``queues`` besides its own to take jobs from."""
    import dramatiq
    import redis
    from dramatiq.brokers.redis import MAINTENANCE_SCALE, RedisBroker
    from dramatiq.middleware import CurrentMessage

    _check_url(url)
    # The client is made here: RedisBroker drops its connection settings when given a URL, and
    # a command must not hang for longer than a job takes to be found lost.
    client = redis.Redis.from_url(url, socket_connect_timeout=5, socket_timeout=10)
    b = RedisBroker(
        client=client,
        heartbeat_timeout=HEARTBEAT_MS,
        maintenance_chance=MAINTENANCE_SCALE,
    )
    b.add_middleware(CurrentMessage())
    # RedisBroker.close leaves the client's connections open, for the collector to find.
    b.close = b.client.connection_pool.disconnect
    try:
        b.client.ping()
    except (redis.RedisError, OSError) as exc:
        reason = str(exc).split(". ")[0].replace(url, shown(url))
        raise BrokerError(f"cannot reach the broker at {shown(url)}: {reason}") from None
    dramatiq.actor(
        _job_actor,
        actor_name=ACTOR,
        queue_name=QUEUE,
        broker=b,
        # montavo retries a job itself, by the record's due time: Dramatiq's retries wait in
        # its delay queue, in a worker's memory, where an outage can strand them.
        max_retries=0,
        throws=(JobFailed,),
        time_limit=7 * 86_400_000,  # the job's own limit, in run_isolated, kills its children
    )
    from .distribute import PART_ACTOR, part_actor

    # A part of a distributed job: a unit of work like a job, on the job's queue.
    dramatiq.actor(part_actor, actor_name=PART_ACTOR, queue_name=QUEUE, broker=b, max_retries=0,
                   time_limit=7 * 86_400_000)  # fmt: skip
    # A message names its actor, whichever queue it came by.
    for name in queues:
        b.declare_queue(check_queue(name))
    return b


def settle(retries: int = 3, backoff_min: float = 2.0, backoff_max: float = 60.0) -> None:
    """This worker process's tries and back-off (seconds): the module's values are the
    defaults, and each use reads them there."""
    global MAX_RETRIES, MIN_BACKOFF_MS, MAX_BACKOFF_MS
    MAX_RETRIES = retries
    MIN_BACKOFF_MS, MAX_BACKOFF_MS = backoff_min * 1000, max(backoff_min, backoff_max) * 1000


def _again(retries: int, exc: BaseException) -> bool:
    """Whether a try that ended so is followed by another."""
    return retries < MAX_RETRIES and (isinstance(exc, JobInterrupted) or transient(exc))


def _backoff(retries: int) -> float:
    return min(MIN_BACKOFF_MS * 2**retries, MAX_BACKOFF_MS) / 1000


# The status store
#
# Each job's record is a Redis hash of JSON values. The record is the truth about a job; a
# message only says "make this job", and carries a ticket: a worker takes a message only while
# its ticket is the record's, so a message sent twice (Dramatiq puts a silent worker's message
# back, montavo sends a lost job again) makes the job once.

_WRITE = """
if redis.call('HGET', KEYS[1], 'ticket') ~= ARGV[1] then return 0 end
local t = redis.call('TIME')
local now = t[1] + t[2] / 1e6
if ARGV[3] ~= '' then redis.call('HSET', KEYS[1], 'due', now + tonumber(ARGV[3])) end
redis.call('HSET', KEYS[1], 'updated', now, unpack(ARGV, 4))
if ARGV[2] ~= '' and ARGV[2] ~= '"running"' and ARGV[2] ~= '"queued"'
   and ARGV[2] ~= '"retrying"' then
  redis.call('SREM', KEYS[2], KEYS[3])
end
return 1
"""

_TAKE = """
local t = redis.call('TIME')
local now = t[1] + t[2] / 1e6
local f = redis.call('HMGET', KEYS[1], 'state', 'ticket', 'beat')
if not f[1] then return {'gone'} end
if f[2] ~= ARGV[1] then return {'stale'} end
if f[1] ~= '"queued"' and f[1] ~= '"retrying"' and f[1] ~= '"running"' then return {'ended'} end
if f[1] == '"running"' and f[3]
   and now - math.max(tonumber(f[3]), tonumber(redis.call('GET', KEYS[4]) or 0)) < tonumber(ARGV[3])
then
  return {'busy'}
end
local attempt = redis.call('HINCRBY', KEYS[1], 'attempt', 1)
redis.call('HSET', KEYS[1], 'state', '"running"', 'worker', ARGV[2], 'beat', now,
           'started', now, 'updated', now, 'stage', 'null', 'fraction', '0.0',
           'seconds_left', 'null', 'error', 'null', 'finished', 'null', 'due', 'null',
           'upload', 'null', 'waiting', 'null')
redis.call('SADD', KEYS[2], KEYS[3])
return {'taken', tostring(attempt), redis.call('HGET', KEYS[1], 'retries') or '0'}
"""

_BEAT = """
local f = redis.call('HMGET', KEYS[1], 'ticket', 'state', 'cancel')
if f[1] ~= ARGV[1] or f[2] ~= '"running"' then return 'lost' end
local t = redis.call('TIME')
redis.call('HSET', KEYS[1], 'beat', t[1] + t[2] / 1e6)
if f[3] == 'true' then return 'cancel' end
return 'ok'
"""

# The record and the job's message in one step, so no job is ever left waiting for a message
# that was never sent. "lost": a running job not beaten for the bound; "due": a job whose retry
# (or return to the queue) is due; "new": sent as asked (submit, requeue). The message is
# written as Dramatiq's own enqueue writes it.
_SEND = """
local t = redis.call('TIME')
local now = t[1] + t[2] / 1e6
local f = redis.call('HMGET', KEYS[1], 'state', 'ticket', 'beat', 'due', 'worker')
if ARGV[2] == 'lost' then
  local since = math.max(tonumber(f[3] or 0), tonumber(redis.call('GET', KEYS[5]) or 0))
  if f[1] ~= '"running"' or f[2] ~= ARGV[3] or now - since < tonumber(ARGV[5]) then
    return 0
  end
  redis.call('HSET', KEYS[1], 'lost',
             cjson.encode({worker = cjson.decode(f[5] or 'null'), at = now}))
elseif ARGV[2] == 'due' then
  if (f[1] ~= '"queued"' and f[1] ~= '"retrying"') or f[2] ~= ARGV[3] or not f[4]
     or f[4] == 'null' or tonumber(f[4]) > now then
    return 0
  end
end
redis.call('HSET', KEYS[1], 'state', '"queued"', 'ticket', ARGV[4], 'due', 'null',
           'updated', now, unpack(ARGV, 8))
redis.call('SADD', KEYS[2], ARGV[1])
redis.call('HSET', KEYS[4], ARGV[6], ARGV[7])
redis.call('RPUSH', KEYS[3], ARGV[6])
return 1
"""

# A job is cancelled at once unless it runs on a live worker, which is asked to stop it; a new
# ticket fences off whatever an old try still has to say.
_CANCEL = """
local t = redis.call('TIME')
local now = t[1] + t[2] / 1e6
local f = redis.call('HMGET', KEYS[1], 'state', 'beat')
if not f[1] then return 'unknown' end
if f[1] == '"done"' or f[1] == '"failed"' or f[1] == '"cancelled"' then return f[1] end
local since = math.max(tonumber(f[2] or 0), tonumber(redis.call('GET', KEYS[4]) or 0))
if f[1] == '"running"' and now - since < tonumber(ARGV[3]) then
  redis.call('HSET', KEYS[1], 'cancel', 'true')
  return 'asked'
end
redis.call('HSET', KEYS[1], 'state', '"cancelled"', 'ticket', ARGV[1], 'finished', now,
           'updated', now, 'due', 'null', 'error', ARGV[2])
redis.call('SREM', KEYS[2], KEYS[3])
return 'cancelled'
"""


def _send(b: Any, job: dict, how: str = "new", old_ticket: str | None = None,
          **fields: Any) -> bool:  # fmt: skip
    """Writes the job's record and its message in one step; ``how`` as in ``_SEND``. Returns
    whether it was sent (a "lost" or "due" job may have been sent by another worker first).
    The message goes to ``fields["queue"]`` when given, else to the queue the record names."""
    queue = fields.get("queue") or _queue_of(b.client, job["id"])
    ticket = _ticket()
    message = b.get_actor(ACTOR).message(job, ticket)
    message = message.copy(queue_name=queue, options={"redis_message_id": str(uuid.uuid4())})
    b.emit_before("enqueue", message, None)
    pairs: list[Any] = []
    for k, v in (fields | {"job": job, "cancel": False}).items():
        pairs += [k, json.dumps(v)]
    keys = [_STATUS + job["id"], _ACTIVE, f"{b.namespace}:{queue}", f"{b.namespace}:{queue}.msgs",
            _UP]  # fmt: skip
    args = [job["id"], how, json.dumps(old_ticket), json.dumps(ticket), LOST_AFTER,
            message.options["redis_message_id"], message.encode(), *pairs]  # fmt: skip
    pipe = b.client.pipeline()
    pipe.sadd(_IDS, job["id"])
    pipe.eval(_SEND, len(keys), *keys, *args)
    sent = bool(pipe.execute()[1])
    if sent:
        b.emit_after("enqueue", message, None)
    return sent


def _queue_of(client: Any, job_id: str) -> str:
    """The queue the job's record names: the default one for a record from before queues had
    names, or one whose name is not a queue's."""
    with contextlib.suppress(TypeError, ValueError, QueueNameError):
        return check_queue(json.loads(client.hget(_STATUS + job_id, "queue") or "null"))
    return QUEUE


def _now(client: Any) -> float:
    seconds, micros = client.time()
    return seconds + micros / 1e6


def _ticket() -> str:
    return uuid.uuid4().hex


class Status:
    """Each job's state in a Redis hash; kept until forgotten, so a failed job stays visible.
    Every job not ended is also in the set of active jobs, which the workers watch."""

    def __init__(self, client: Any) -> None:
        self.client = client
        self._since: tuple[float, float] = (0.0, 0.0)  # (asked at, silence counted from)

    def _counted_from(self, now: float) -> float:
        """Since when a missed beat counts: the sweepers' last gap, or Redis's own start when
        no sweep has come since (a restart the workers have not yet seen)."""
        asked, since = self._since
        if not 0 <= now - asked < 1.0:
            pipe = self.client.pipeline(transaction=False)
            pipe.get(_UP)
            pipe.info("server")
            up, info = pipe.execute()
            since = max(float(up or 0), now - float(info.get("uptime_in_seconds") or 0))
            self._since = (now, since)
        return since

    def write(self, job_id: str, ticket: str, fields: dict) -> bool:
        """Writes the fields only while ``ticket`` is the job's: a worker that lost the job
        overwrites nothing of whoever has it now."""
        fields = dict(fields)
        due_in = fields.pop("due_in", None)
        pairs: list[str] = []
        for k, v in fields.items():
            pairs += [k, json.dumps(v)]
        state = json.dumps(fields["state"]) if "state" in fields else ""
        due = "" if due_in is None else repr(float(due_in))
        keys = [_STATUS + job_id, _ACTIVE, job_id]
        return bool(self.client.eval(_WRITE, 3, *keys, json.dumps(ticket), state, due, *pairs))

    def raw(self, job_id: str) -> dict | None:
        raw = self.client.hgetall(_STATUS + job_id)
        if not raw:
            return None
        return {"id": job_id} | {k.decode(): json.loads(v) for k, v in raw.items()}

    def get(self, job_id: str, now: float | None = None) -> dict | None:
        """The job's record as shown: a running job whose worker has stopped beating is
        ``worker lost``."""
        record = self.raw(job_id)
        if record is None:
            return None
        record.pop("job", None)
        record.pop("ticket", None)
        if record.get("state") == "running":
            now = _now(self.client) if now is None else now
            if _silent(record, now, self._counted_from(now)) > LOST_AFTER:
                record["state"] = "worker lost"
        return record

    def ids(self) -> list[str]:
        return sorted(i.decode() for i in self.client.smembers(_IDS))

    def active(self) -> list[str]:
        return sorted(i.decode() for i in self.client.smembers(_ACTIVE))


class Reporter:
    """A worker process's writes to the status store: best effort, so a lost connection never
    stops a render. Writes are kept while Redis is away (the newest value of each field) and
    written when it is back; a thread writes them, beats for the running job, hears a cancel,
    and sends lost jobs back to the queue."""

    def __init__(self, broker: Any, name: str) -> None:
        self.broker, self.name = broker, name
        self.store = Status(broker.client)
        self._pending: dict[tuple[str, str], dict] = {}  # (id, ticket): fields to write
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._closing = threading.Event()
        self.running: tuple[str, str] | None = None  # (id, ticket) of the job being made
        self.cancelled = threading.Event()  # set when the running job is cancelled or lost
        self.why = ""
        self._thread = threading.Thread(target=self._loop, name="montavo-status", daemon=True)
        self._thread.start()

    def set(self, job_id: str, ticket: str, **fields: Any) -> None:
        with self._lock:
            self._pending.setdefault((job_id, ticket), {}).update(fields)
        self._wake.set()

    def start(self, job_id: str, ticket: str) -> None:
        self.cancelled.clear()
        self.why = ""
        self.running = (job_id, ticket)

    def end(self) -> None:
        self.running = None

    def _loop(self) -> None:
        next_beat = next_check = next_tidy = 0.0
        while not self._closing.is_set():
            self._wake.wait(CANCEL_POLL_S)
            self._wake.clear()
            now = time.monotonic()
            try:
                self.flush()
                # Each is tried again on the next round until it is made: a check must not
                # follow a beat that failed.
                if now >= next_beat:
                    self._beat()
                    next_beat = now + BEAT_S
                else:
                    # Between beats, a read only: a cancel is heard within a round, not a beat.
                    self._heard()
                if now >= next_check:
                    sweep(self.broker, mine=self.running)
                    next_check = now + CHECK_S
                if now >= next_tidy:
                    next_tidy = now + TIDY_S
                    tidy(self.store)
            except _down():
                continue  # kept; tried again on the next round
            except Exception:  # noqa: BLE001 - this thread must outlive any one fault
                log.warning("status writes failed; they are tried again", exc_info=True)

    def flush(self) -> None:
        with self._lock:
            pending, self._pending = self._pending, {}
        try:
            while pending:
                (job_id, ticket), fields = next(iter(pending.items()))
                self.store.write(job_id, ticket, fields)
                del pending[(job_id, ticket)]
        finally:
            if pending:  # put back under anything newer that came meanwhile
                with self._lock:
                    for key, fields in pending.items():
                        self._pending[key] = fields | self._pending.get(key, {})

    def _beat(self) -> None:
        running = self.running
        if running is None:
            return
        job_id, ticket = running
        said = self.store.client.eval(_BEAT, 1, _STATUS + job_id, json.dumps(ticket))
        said = said.decode() if isinstance(said, bytes) else said
        if said == "cancel" and self.running == running and not self.cancelled.is_set():
            self.why = "cancel"
            self.cancelled.set()
        elif said == "lost" and self.running == running and not self.cancelled.is_set():
            # Taken from this worker (it was silent too long, or the job was forgotten):
            # whoever has it now makes it.
            self.why = "lost"
            self.cancelled.set()

    def _heard(self) -> None:
        running = self.running
        if running is None or self.cancelled.is_set():
            return
        if self.store.client.hget(_STATUS + running[0], "cancel") == b"true":
            self._beat()  # says "cancel" only while the job is still this worker's

    def close(self, timeout: float = 5.0) -> None:
        """Stops the thread and writes what is kept, trying for at most ``timeout`` s."""
        self._closing.set()
        self._wake.set()
        self._thread.join(timeout)
        deadline = time.monotonic() + timeout
        while self._pending and time.monotonic() < deadline:
            try:
                self.flush()
            except _down():
                time.sleep(0.25)
        if self._pending:
            log.warning("status writes of %d job(s) not made: the broker is away; the jobs "
                        "go back on the queue when this worker is found gone",
                        len(self._pending))  # fmt: skip


# Each sweep marks Redis's clock; a sweep that finds the last mark older than GAP_S (Redis was
# away, or no worker ran) restarts the count of silence for every job: beats missed while no
# worker could reach Redis say nothing of their workers.
_SEEN = """
local t = redis.call('TIME')
local now = t[1] + t[2] / 1e6
local last = tonumber(redis.call('GET', KEYS[1]) or 0)
if now - last > tonumber(ARGV[1]) then redis.call('SET', KEYS[2], tostring(now)) end
redis.call('SET', KEYS[1], tostring(now))
return {tostring(now), redis.call('GET', KEYS[2]) or '0'}
"""


def _seen(client: Any) -> tuple[float, float]:
    """Marks a sweep; returns Redis's time and the time since which sweeps have come without
    a gap."""
    now, up = client.eval(_SEEN, 2, _SWEPT, _UP, GAP_S)
    return float(now), float(up)


def _silent(record: dict, now: float, up: float) -> float:
    """How long a running job has gone without a beat while its worker could have beaten."""
    return now - max(float(record.get("beat") or 0), up)


def sweep(b: Any, mine: tuple[str, str] | None = None) -> list[str]:
    """Sends each running job whose worker has stopped beating, and each job whose retry is
    due, to the queue; returns their ids. Every worker does this every few seconds; ``mine``
    (id, ticket), the job this worker is making, is alive whatever its beat says. Silence is
    counted only while the sweepers reach Redis, so an outage of Redis makes no job lost."""
    store = Status(b.client)
    now, up = _seen(b.client)
    sent = []
    for job_id in store.active():
        record = store.raw(job_id)
        if record is None or record.get("job") is None:
            continue
        state, ticket = record.get("state"), record.get("ticket")
        if (state == "running" and _silent(record, now, up) > LOST_AFTER
                and (job_id, ticket) != mine):  # fmt: skip
            how = "lost"
        elif state in ("queued", "retrying") and (record.get("due") or now + 1) <= now:
            how = "due"
        else:
            continue
        if _send(b, record["job"], how, ticket):
            sent.append(job_id)
            if how == "lost":
                log.info("job %s: its worker %s stopped beating; it went back on the queue",
                         job_id, record.get("worker"))  # fmt: skip
    return sent


def keeps(store: Status) -> Callable[[str], bool]:
    """Whether a whole result staged here is kept, by its job's record: only while a try may
    still come here to send it (queued or retrying, or running here). Gone, ended, or made on
    another machine: it is not needed."""
    here = socket.gethostname()

    def keep(job_id: str) -> bool:
        record = store.raw(job_id) or {}
        state = record.get("state")
        if state in ("queued", "retrying"):
            return True
        worker = str(record.get("worker") or "")
        return state == "running" and worker.rsplit(":", 1)[0] == here

    return keep


def tidy(store: Status | None) -> None:
    """Removes what dead processes of this user left on this machine, each said in the log."""
    try:
        for path, why in scratch.clean(None if store is None else keeps(store)):
            log.info("removed %s: %s", path, why)
    except scratch.UnsafeFolder as exc:
        log.warning("%s", exc)


def _down() -> tuple[type[BaseException], ...]:
    """What a lost connection to Redis raises (redis is imported only where it is used)."""
    import redis

    return (redis.ConnectionError, redis.TimeoutError, OSError)


_worker: dict[str, Any] = {}  # set in each worker process: out_root, time_limit, reporter

ROOM_POLL_S = 1.0

# A job this worker has no room for goes back to the queue, due at once, for a worker that has.
_RELEASE = """
local f = redis.call('HMGET', KEYS[1], 'ticket', 'state')
if f[1] ~= ARGV[1] or (f[2] ~= '"queued"' and f[2] ~= '"retrying"') then return 0 end
local t = redis.call('TIME')
local now = t[1] + t[2] / 1e6
redis.call('HSET', KEYS[1], 'due', now, 'updated', now, 'waiting', ARGV[2])
return 1
"""


def _short_of_room(job: dict) -> list[tuple[Path, int, int]]:
    try:
        return scratch.short_of_room(scratch.room_needed(job, _worker["out_root"]))
    except OSError as exc:
        if not _full(exc):
            raise
        return [(scratch.place(), 0, 0)]  # not even a folder could be made


def _room_for(job: dict, ticket: str | None, reporter: Reporter) -> bool:
    """Whether this worker has room for the job. If not, the job is given back to the queue
    (for this worker or another) and this worker waits, taking nothing, until there is room.
    A message that would not be taken (stale, ended, running) is left to ``_TAKE`` to say so."""
    try:
        record = reporter.store.raw(job["id"]) or {}
    except _down():
        return True  # the take waits for Redis, and its room is looked at on the next message
    if record.get("ticket") != ticket or record.get("state") not in ("queued", "retrying"):
        return True
    short = _short_of_room(job)
    if not short:
        return True
    folder, need, free = short[0]
    waiting = json.dumps({"for": "room", "worker": reporter.name, "folder": str(folder),
                          "need": need, "free": free})  # fmt: skip
    while True:
        try:
            reporter.store.client.eval(_RELEASE, 1, _STATUS + job["id"], json.dumps(ticket),
                                       waiting)  # fmt: skip
            break
        except _down():
            time.sleep(1.0)  # sent again when Redis is back, as the message is
    log.warning("job %s given back: %s has %.0f MB free of the %.0f MB it needs; this worker "
                "takes no job until there is room", job["id"], folder, free / 1e6,
                need / 1e6)  # fmt: skip
    stop = _worker.get("stop") or threading.Event()
    waited = time.monotonic()
    while not stop.wait(ROOM_POLL_S):
        if not _short_of_room(job):
            log.info("room made on %s after %.0f s; taking jobs again", folder,
                     time.monotonic() - waited)  # fmt: skip
            break
    return False


def _job_actor(job: dict, ticket: str | None = None) -> None:
    reporter: Reporter = _worker["reporter"]
    if not _room_for(job, ticket, reporter):
        return
    keys = [_STATUS + job["id"], _ACTIVE, job["id"], _UP]
    while True:
        try:
            took = reporter.store.client.eval(_TAKE, 4, *keys, json.dumps(ticket), json.dumps(
                reporter.name), LOST_AFTER)  # fmt: skip
            break
        except _down():
            # The message stays unacknowledged meanwhile: if this worker is stopped first,
            # Dramatiq gives it back when it finds the worker gone.
            time.sleep(1.0)
    took = [t.decode() if isinstance(t, bytes) else t for t in took]
    if took[0] != "taken":
        # Sent twice, forgotten, cancelled, or another worker has it: nothing to do here.
        log.info("job %s not taken: %s", job["id"], _NOT_TAKEN[took[0]])
        return
    attempt, retries = int(took[1]), int(took[2])
    reporter.start(job["id"], ticket)
    started = time.monotonic()
    last = [0.0, ""]

    def report(**fields: Any) -> None:
        reporter.set(job["id"], ticket, **fields)

    def progress(p: dict) -> None:
        stage = p.get("stage")
        now = time.monotonic()
        if stage == last[1] and now - last[0] < 0.5:  # a few writes a second at most
            return
        last[:] = [now, stage]
        fields = {"stage": stage, "fraction": p.get("fraction")}
        for key in ("seconds_left", "upload"):  # upload: a send failed; its next try
            if key in p:
                fields[key] = p[key]
        report(**fields)

    def ended(how: str, then: str) -> None:
        # One line for each try a worker ends: the job, how it ended, how long it took.
        log.info("job %s %s after %.1f s%s", job["id"], how, time.monotonic() - started, then)

    distributed = None
    with contextlib.suppress(*_down()):
        if (reporter.store.raw(job["id"]) or {}).get("distribute"):
            distributed = {"url": _worker["url"], "root": _worker["out_root"], "ticket": ticket,
                           "queue": _queue_of(reporter.store.client, job["id"]),
                           "worker": reporter.name,
                           "least": _worker.get("distribute_from")}  # fmt: skip
    try:
        record = run_isolated(job, _worker["out_root"], progress, time_limit=_worker["time_limit"],
                              distributed=distributed,
                              attempt=attempt, stop=reporter.cancelled, trust=_worker["trust"],
                              upload_retry_for=_worker.get("upload_retry_for",
                                                           DEFAULT_UPLOAD_RETRY_FOR),
                              interrupt=_worker.get("stop"))  # fmt: skip
    except JobStopped:
        if reporter.why == "cancel":
            report(state="cancelled", finished=time.time(), error={
                "type": "JobCancelled", "message": "cancelled while it ran",
                "transient": False})  # fmt: skip
            ended("cancelled", "")
        else:
            ended("stopped", "; another worker has it now")
        return
    except KeyboardInterrupt:
        stopped = JobInterrupted("the worker was stopped while the job ran")
        again = _again(retries, stopped)
        _worker.setdefault("stopped", []).append({"id": job["id"], "requeued": again})
        if again:
            # Due at once: the next worker's sweep sends it, this one's or another's.
            report(state="queued", error=None, retries=retries + 1, due_in=0.0)
            ended("stopped", "; it went back on the queue")
            return
        # Its last try: Dramatiq gives the message up, so the job has failed for good.
        report(state="failed", finished=time.time(), error={
            "type": "JobInterrupted", "message": str(stopped), "transient": False})  # fmt: skip
        ended("stopped", " on its last try; it has failed")
        raise JobFailed(str(stopped)) from None
    except Exception as exc:
        again = _again(retries, exc)
        error = {"type": type(exc).__name__, "message": str(exc), "transient": transient(exc),
                 "reason": getattr(exc, "reason", str(exc)),
                 "segment": getattr(exc, "segment", None)}  # fmt: skip
        said = f"{type(exc).__name__}: {exc}"
        if again:
            report(state="retrying", error=error, retries=retries + 1,
                   due_in=_backoff(retries))  # fmt: skip
            ended("failed", f", to be tried again in {_backoff(retries):g} s (try "
                  f"{retries + 2} of {MAX_RETRIES + 1}): {said}")  # fmt: skip
            return
        report(state="failed", error=error, finished=time.time())
        ended("failed", f": {said}")
        raise JobFailed(str(exc)) from None
    finally:
        reporter.end()
    report(state="done", stage="done", fraction=1.0, seconds_left=0.0, finished=time.time(),
           result=record.get("result"), seconds=record.get("seconds"), upload=None)  # fmt: skip
    ended("done", f"{' (made before)' if record.get('skipped') else ''}: {record.get('result')}")


_NOT_TAKEN = {
    "gone": "it was forgotten",
    "stale": "its message was sent again, and the newer one counts",
    "ended": "it has ended (done, failed or cancelled)",
    "busy": "another worker is making it",
}


# The commands' functions


def submit(jobs: Iterable[dict], url: str, queue: str = QUEUE,
           distribute: bool = False) -> list[str]:  # fmt: skip
    """Enqueues each job not already queued or running, on ``queue`` or the one its ``"queue"``
    names; returns every job's id. Every job is checked before any is enqueued. A job with
    ``"distribute": true`` (or, with ``distribute``, one that does not say false) has its picture
    made in parts by every worker of its queue."""
    routed = []
    for j in jobs:
        named = j.get("queue", queue) if isinstance(j, dict) else queue
        spread = j.get("distribute", distribute) if isinstance(j, dict) else distribute
        if not isinstance(spread, bool):
            raise JobError("'distribute' must be true or false")
        job = as_job({k: v for k, v in j.items() if k not in ("queue", "distribute")}
                     if isinstance(j, dict) else j)  # fmt: skip
        check_inputs(job)
        routed.append((job, check_queue(named), spread))
    b = broker(url)
    try:
        return [i for job, named, spread in routed
                for i in enqueue(b, [job], named, distribute=spread)]  # fmt: skip
    finally:
        b.close()


def _waiting(record: dict | None) -> bool:
    """Queued, or running on a worker that still beats: sending it again would do nothing."""
    return record is not None and record.get("state") in ("queued", "retrying", "running")


_FRESH = {"stage": None, "fraction": 0.0, "seconds_left": None, "error": None,
          "finished": None, "retries": 0}  # fmt: skip


def enqueue(b: Any, jobs: Iterable[dict], queue: str = QUEUE,
            distribute: bool = False) -> list[str]:  # fmt: skip
    """``submit`` on a broker already made, for a caller that keeps one (the studio); the jobs
    are already checked, as ``as_job`` returns them."""
    check_queue(queue)
    views = _Views(b)
    ids = []
    for job in jobs:
        ids.append(job["id"])
        if _waiting(views.get(job["id"])[1]):
            continue
        count = len(job["segments"]) if isinstance(job["segments"], list) else None
        _send(b, job, **_FRESH, attempt=0, submitted=time.time(), source=job["source"],
              segments=count, queue=queue, distribute=distribute)  # fmt: skip
    return ids


def _dead_letters(b: Any, queue: str = QUEUE) -> set[str]:
    """The tickets of the messages Dramatiq has given up (the queue's dead-letter queue)."""
    tickets = set()
    for data in b.client.hvals(f"{b.namespace}:{queue}.XQ.msgs"):
        with contextlib.suppress(ValueError, TypeError, IndexError):
            args = json.loads(data)["args"]
            if len(args) > 1:
                tickets.add(args[1])
    return tickets


class _Views:
    """Jobs' records as shown, with what the record alone cannot say: a running job whose
    worker stopped beating is ``worker lost``, a waiting one whose message Dramatiq gave up
    (its dead-letter queue) is ``failed``."""

    def __init__(self, b: Any) -> None:
        self.b, self.store = b, Status(b.client)
        self.now = _now(b.client)
        self._given_up: dict[str, set[str]] = {}  # by queue

    def get(self, job_id: str) -> tuple[dict | None, dict | None]:
        raw = self.store.raw(job_id)
        if raw is None:
            return None, None
        shown = self.store.get(job_id, self.now) or {}
        if shown.get("state") in ("queued", "retrying"):
            queue = _queue_of(self.b.client, job_id)
            if queue not in self._given_up:
                self._given_up[queue] = _dead_letters(self.b, queue)
            if raw.get("ticket") in self._given_up[queue]:
                error = shown.get("error") or {"message": "the queue gave the job up"}
                shown |= {"state": "failed", "error": error}
        return raw, shown


def status(url: str, ids: Iterable[str] = ()) -> list[dict]:
    """Each job's state (all jobs the broker knows when no id is given)."""
    b = broker(url)
    try:
        return _states(b, list(ids))
    finally:
        b.close()


def _states(b: Any, ids: list[str]) -> list[dict]:
    views = _Views(b)
    wanted = ids or views.store.ids()
    return [views.get(i)[1] or {"id": i, "state": "unknown"} for i in wanted]


def cancel(url: str, ids: Iterable[str], *, wait: float = 15.0) -> dict[str, str]:
    """Cancels each job: a waiting one at once, a running one by its worker (its ffmpeg is
    stopped), within ``wait`` seconds. Returns each id's outcome, as a line to show."""
    b = broker(url)
    try:
        store = Status(b.client)
        error = json.dumps({"type": "JobCancelled", "message": "cancelled before it ran",
                            "transient": False})  # fmt: skip
        said, asked = {}, []
        for i in ids:
            keys = [_STATUS + i, _ACTIVE, i, _UP]
            outcome = b.client.eval(_CANCEL, 4, *keys, json.dumps(_ticket()), error, LOST_AFTER)
            outcome = outcome.decode() if isinstance(outcome, bytes) else outcome
            if outcome == "asked":
                asked.append(i)
            elif outcome in ("cancelled", "unknown"):
                said[i] = "cancelled" if outcome == "cancelled" else "unknown job"
            else:
                said[i] = f"not cancelled: it has ended ({json.loads(outcome)})"
        deadline = time.monotonic() + wait
        while asked:
            for i in list(asked):
                state = (store.get(i) or {}).get("state")
                if state != "running":
                    asked.remove(i)
                    said[i] = "cancelled" if state == "cancelled" else f"ended as {state}"
            if not asked or time.monotonic() >= deadline:
                break
            time.sleep(0.2)
        for i in asked:
            said[i] = f"asked to stop; its worker has not answered in {wait:g} s"
        return {i: said[i] for i in ids}
    finally:
        b.close()


def requeue(url: str, ids: Iterable[str]) -> dict[str, str]:
    """Puts each failed, cancelled or lost job back on the queue, with its stored job."""
    b = broker(url)
    try:
        views = _Views(b)
        said = {}
        for i in ids:
            raw, record = views.get(i)
            state = None if record is None else record["state"]
            if raw is None:
                said[i] = "unknown job"
            elif state == "running":
                said[i] = f"not requeued: it is running on {record.get('worker')}; cancel it first"
            elif state in ("queued", "retrying"):
                said[i] = "not requeued: it is queued already"
            elif state == "done":
                said[i] = "not requeued: it is done; forget it and submit it to make it again"
            elif raw.get("job") is None:
                said[i] = "not requeued: its record holds no job; submit it again"
            else:
                _send(b, raw["job"], **_FRESH)
                said[i] = "requeued"
        return said
    finally:
        b.close()


def workers(url: str) -> list[dict]:
    """The live workers, as ``presence.workers`` gives them."""
    from .presence import workers as live

    b = broker(url)
    try:
        return live(b.client)
    finally:
        b.close()


def forget(url: str, ids: Iterable[str]) -> dict[str, str]:
    """Removes each job's record (not its results); a running job must be cancelled first.
    A message of a forgotten job is dropped when a worker takes it."""
    b = broker(url)
    try:
        store = Status(b.client)
        said = {}
        for i in ids:
            record = store.get(i)
            if record is None:
                said[i] = "unknown job"
            elif record["state"] == "running":
                said[i] = f"not forgotten: it is running on {record.get('worker')}; cancel it first"
            else:
                pipe = b.client.pipeline()
                pipe.delete(_STATUS + i)
                pipe.srem(_IDS, i)
                pipe.srem(_ACTIVE, i)
                pipe.execute()
                said[i] = "forgotten"
        return said
    finally:
        b.close()


def wait_for(
    url: str,
    ids: Iterable[str] = (),
    *,
    timeout: float | None = None,
    on_update: Callable[[list[dict]], None] | None = None,
) -> list[dict]:
    """Polls until every job has ended (or ``timeout`` seconds pass). A broker that cannot be
    reached at the start is refused; one that goes away meanwhile (a restart) is waited for,
    as the jobs wait for it."""
    import redis

    deadline = None if timeout is None else time.monotonic() + timeout
    wanted = list(ids)
    b = broker(url)
    try:
        while True:
            try:
                states = _states(b, wanted)
            except (*_down(), redis.RedisError) as exc:
                if deadline is not None and time.monotonic() >= deadline:
                    reason = str(exc).split(". ")[0].replace(url, shown(url))
                    raise BrokerError(f"lost the broker at {shown(url)}: {reason}") from None
                time.sleep(1.0)
                continue
            if on_update is not None:
                on_update(states)
            if all(s["state"] in FINAL_STATES for s in states) or (
                deadline is not None and time.monotonic() >= deadline
            ):
                return states
            time.sleep(0.5)
    finally:
        b.close()


def _worker_main(url: str, out_root: str, time_limit: float, trust: Trust, parent: int,
                 settings: dict, conn: Any) -> None:  # fmt: skip
    from dramatiq import Worker

    from .metrics import Teller, TriesEnded, Watched
    from .presence import Presence

    stop = threading.Event()
    take_stops(lambda *_: stop.set())
    _die_with_parent(parent)
    _log_to_stderr()
    # This process's share of the machine, for its jobs' children to size their renders by.
    os.environ[cores.VARIABLE] = str(settings["cores"])
    settle(settings["retries"], *settings["backoff"])
    queues = settings["queues"]
    b = broker(url, queues)
    tell = Teller(conn)
    name = f"{socket.gethostname()}:{os.getpid()}"
    with blocking_stops():
        reporter = Watched(b, name, tell) if settings["metrics"] else Reporter(b, name)
        about = {"name": name, "host": socket.gethostname(), "pid": os.getpid(),
                 "worker_pid": parent, "processes": settings["processes"],
                 "cores": settings["cores"], "queues": queues,
                 "started": time.time()}  # fmt: skip
        here = Presence(b.client, name, about, lambda: (reporter.running or (None,))[0],
                        ttl=settings["ttl"])  # fmt: skip
    if isinstance(reporter, Watched):
        b.add_middleware(TriesEnded(reporter))
    _worker.update(url=url, out_root=out_root, time_limit=time_limit, reporter=reporter, stopped=[],
                   trust=trust, stop=stop,
                   upload_retry_for=settings["upload_retry_for"],
                   distribute_from=settings["distribute_from"])  # fmt: skip
    w = Worker(b, queues=set(queues), worker_threads=1, worker_timeout=POLL_MS)
    # One job at a time and none held back: a prefetched job would wait behind the running one
    # while another worker sits idle.
    w.queue_prefetch = 1
    if not stop.is_set():
        # Dramatiq's threads, and the threads and job children they start, inherit the stops
        # blocked, so a stop always finds this waiting thread: one that lands in another thread
        # would leave it asleep.
        with blocking_stops():
            w.start()
        stop.wait()
        # The running job's child is stopped; its message goes back on the queue.
        for child in multiprocessing.active_children():
            with contextlib.suppress(ProcessLookupError):
                os.kill(child.pid, signal.SIGTERM)
        w.stop(timeout=30_000)
    here.close()
    reporter.close()
    tell(("stopped", _worker["stopped"]))


def _log_to_stderr() -> None:
    # Dramatiq's own warnings and errors, and a line of ours for each job's end; Dramatiq's
    # info lines (each message retried or given up) say less than ours.
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(asctime)s montavo worker %(process)d: %(message)s"))
    handler.addFilter(_short_messages)
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.WARNING)
    log.setLevel(logging.INFO)


def _short_messages(record: logging.LogRecord) -> bool:
    # Dramatiq names a message by its whole text, the job's segments and all; its job's id says
    # which it is.
    from dramatiq import Message
    from dramatiq.broker import MessageProxy

    if isinstance(record.args, tuple):
        record.args = tuple(_job_of(a) if isinstance(a, Message | MessageProxy) else a
                            for a in record.args)  # fmt: skip
    return True


def _job_of(message: Any) -> str:
    job = message.args[0] if message.args else None
    return f"the message of job {job.get('id')}" if isinstance(job, dict) else "a message"


def work(
    url: str,
    out_root: str | os.PathLike[str],
    *,
    processes: int = 1,
    time_limit: float = DEFAULT_TIME_LIMIT,
    trust: Trust | None = None,
    ready: Callable[[], None] | None = None,
    # How the operator steers the worker: the queues it serves, its jobs' tries and the waits
    # between them, its metrics' address (None: none served; ``on_metrics`` is told the port),
    # how many days final records are kept (None or 0: for ever), how long its record in the
    # list of workers outlives its last beat.
    queues: Iterable[str] = (QUEUE,),
    retries: int = MAX_RETRIES,
    backoff: tuple[float, float] = (MIN_BACKOFF_MS / 1000, MAX_BACKOFF_MS / 1000),
    metrics: tuple[str, int] | None = None,
    on_metrics: Callable[[str, int], None] | None = None,
    keep_records: float | None = KEEP_RECORDS_DAYS,
    seen_for: float | None = None,
    upload_retry_for: float = DEFAULT_UPLOAD_RETRY_FOR,
    distribute_from: float | None = None,
) -> list[dict]:
    """Runs ``processes`` worker processes, each one job at a time, until SIGINT or SIGTERM;
    each job's render is sized by its process's share of the machine's cores.
    ``trust`` says what their jobs may reach (default: local files, buckets, the web and other
    services all refused). A result whose upload to a store fails is sent again for
    ``upload_retry_for`` seconds, its render kept, before the job's own next try. A distributed
    job's parts go to the queue's other workers only when its picture lasts ``distribute_from``
    seconds or more (None: ``distribute.DISTRIBUTE_FROM``) and one wave here would not make them
    all.
    Returns the jobs the stop broke off, each ``{"id": ..., "requeued": bool}`` (False: it was
    on its last try and has failed). Raises ``RecapError`` if the worker processes all ended
    unasked."""
    from .metrics import Metrics, listen
    from .presence import TTL_S

    ctx = multiprocessing.get_context("spawn")
    remote = is_remote(out_root)
    if remote:
        Store.parse(out_root)  # a root that cannot be one is refused here, once
    root = str(out_root) if remote else str(Path(out_root).resolve())
    queues = list(dict.fromkeys(check_queue(q) for q in queues)) or [QUEUE]
    if retries < 0 or not 0 < backoff[0] <= backoff[1]:
        raise RecapError("retries must be 0 or more, and the back-off's least wait above 0 and "
                         "at most its longest")  # fmt: skip
    settings = {"queues": queues, "retries": retries, "backoff": backoff, "processes": processes,
                "cores": cores.share(processes), "metrics": metrics is not None,
                "ttl": seen_for or TTL_S, "upload_retry_for": upload_retry_for,
                "distribute_from": distribute_from}  # fmt: skip
    args = (url, root, time_limit, trust or Trust.of(strict=True), os.getpid(), settings)
    stop = threading.Event()
    children, reports = [], []
    said: dict[int, list[dict]] = {}  # each stopped worker process's broken-off jobs
    served = None
    with stops_handled(lambda *_: stop.set()):
        b = broker(url)  # a broker that cannot be reached is refused here, once
        listener = None
        try:
            scratch.private()  # and a private folder that is not private
            tidy(Status(b.client))
            _expire_now(b.client, keep_records)
            if not remote:
                Path(out_root).mkdir(parents=True, exist_ok=True)
            if metrics is not None:
                try:
                    served = Metrics(b.client, b.namespace, queues, *metrics,
                                     alive=lambda pid: any(c.pid == pid and c.is_alive()
                                                           for c in children))  # fmt: skip
                except OSError as exc:
                    raise RecapError(f"cannot serve metrics on {metrics[0]} port {metrics[1]}: "
                                     f"{exc.strerror or exc}") from None  # fmt: skip
            if served is not None and on_metrics is not None:
                on_metrics(served.host, served.port)
            for _ in range(processes):
                if stop.is_set():
                    break
                ours, theirs = ctx.Pipe(duplex=False)
                child = ctx.Process(target=_worker_main, args=(*args, theirs))
                with blocking_stops():
                    child.start()
                theirs.close()
                children.append(child)
                reports.append(ours)

            def heard(pid: int, message: tuple) -> None:
                if message[0] == "stopped":
                    said[pid] = message[1]
                elif served is not None:
                    served.heard(pid, message)

            listener = listen({conn: c.pid for conn, c in zip(reports, children, strict=True)},
                              heard)  # fmt: skip
            if ready is not None and not stop.is_set():
                ready()
            next_expiry = time.monotonic() + EXPIRE_S
            while not stop.is_set() and any(c.is_alive() for c in children):
                stop.wait(0.5)
                if time.monotonic() >= next_expiry:
                    next_expiry = time.monotonic() + EXPIRE_S
                    _expire_now(b.client, keep_records)
        finally:
            for c in children:
                if c.is_alive():
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(c.pid, signal.SIGTERM)
            for c in children:
                c.join(40)
                if c.is_alive():
                    c.kill()
                    c.join()
            if listener is not None:
                listener.join(10)  # each pipe closed by its process's end
            for conn in reports:
                conn.close()
            if served is not None:
                served.close()
            b.close()
    stopped = [job for jobs in said.values() for job in jobs]
    if not stop.is_set() and not said:
        codes = ", ".join(str(c.exitcode) for c in children)
        raise RecapError(f"the worker processes ended unasked (exit status {codes})")
    return stopped


# A final record ended before ARGV[1] (a time), removed with its ids; an active one is kept.
_EXPIRE = """
local f = redis.call('HMGET', KEYS[1], 'state', 'finished', 'updated')
if f[1] ~= '"done"' and f[1] ~= '"failed"' and f[1] ~= '"cancelled"' then return 0 end
local at = tonumber(f[2] or '') or tonumber(f[3] or '')
if not at or at >= tonumber(ARGV[1]) then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
redis.call('SREM', KEYS[3], ARGV[2])
return 1
"""


def expire(client: Any, days: float) -> list[str]:
    """Removes every final record (done, failed, cancelled) that ended more than ``days`` days
    ago; returns their ids. A job queued, retrying or running is kept however old."""
    cutoff = _now(client) - days * 86_400
    gone = []
    for job_id in Status(client).ids():
        keys = [_STATUS + job_id, _IDS, _ACTIVE]
        if client.eval(_EXPIRE, len(keys), *keys, repr(cutoff), job_id):
            gone.append(job_id)
    return gone


def _expire_now(client: Any, days: float | None) -> None:
    if not days:
        return
    import redis

    try:
        gone = expire(client, days)
    except (*_down(), redis.RedisError):
        log.warning("old records not removed: the broker is away; tried again later")
        return
    if gone:
        log.info("removed %d final record(s) older than %g days", len(gone), days)


def forget_older(url: str, days: float) -> list[str]:
    """``expire`` for ``montavo forget --older-than``."""
    b = broker(url)
    try:
        return expire(b.client, days)
    finally:
        b.close()


__all__ = [
    "BrokerError", "JobBusy", "QueueNameError", "Status", "cancel", "check_queue", "enqueue",
    "expire", "forget", "forget_older", "requeue", "shown", "status", "submit", "wait_for",
    "work", "workers",
]  # fmt: skip
