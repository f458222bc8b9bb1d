"""One recap over several machines. The worker that takes a distributed job plans it and makes
its sound; each part of its picture goes out as a message of its own, for any worker of the
job's queue to make, the planner's machine among them. A part is claimed in Redis under the
job's ticket, so a part sent twice, or of an older try, is made once; a claim whose maker stops
beating is made again by another; a part that fails fails the job with its segment. The files
go through the job's staging: the results store, or the results folder when it is shared."""

from __future__ import annotations

import contextlib
import json
import logging
import os
import re
import shutil
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ..errors import RenderError
from ..storage import is_remote
from . import scratch

log = logging.getLogger("montavo.worker")

PARTS = "montavo:parts:"  # a distributed try's parts: its ticket, and each part's state
PART_ACTOR = "montavo_part"
POLL_S = 0.2
# Seconds of picture from which parts go to other workers. Measured (benchmarks/distributed.py):
# below it the staging and the fetches cost what the others' cores save.
DISTRIBUTE_FROM = 30.0
_TICKET = re.compile(r"[0-9a-f]{32}")
_ID = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,63}")

# A part is taken by one maker while the job's try is the one running and no live maker has it.
_CLAIM = """
local t = redis.call('TIME')
local now = t[1] + t[2] / 1e6
if redis.call('HGET', KEYS[1], 'ticket') ~= ARGV[1] then return 'stale' end
local job = redis.call('HMGET', KEYS[2], 'ticket', 'state')
if job[1] ~= ARGV[2] or job[2] ~= '"running"' then return 'ended' end
local f = redis.call('HGET', KEYS[1], ARGV[3])
if f then
  local p = cjson.decode(f)
  if p.state ~= 'claimed' then return 'made' end
  if now - p.beat < tonumber(ARGV[5]) then return 'busy' end
end
local claim = {state = 'claimed', worker = ARGV[4], beat = now}
redis.call('HSET', KEYS[1], ARGV[3], cjson.encode(claim))
return 'claimed'
"""

_PART_BEAT = """
local t = redis.call('TIME')
if redis.call('HGET', KEYS[1], 'ticket') ~= ARGV[1] then return 'lost' end
local job = redis.call('HMGET', KEYS[2], 'ticket', 'state')
if job[1] ~= ARGV[2] or job[2] ~= '"running"' then return 'lost' end
local f = redis.call('HGET', KEYS[1], ARGV[3])
if not f then return 'lost' end
local p = cjson.decode(f)
if p.state ~= 'claimed' or p.worker ~= ARGV[4] then return 'lost' end
p.beat = t[1] + t[2] / 1e6
redis.call('HSET', KEYS[1], ARGV[3], cjson.encode(p))
return 'ok'
"""

# A claim's end, said by its holder only: its new state, or none (given back, for anyone).
_PART_END = """
if redis.call('HGET', KEYS[1], 'ticket') ~= ARGV[1] then return 0 end
local f = redis.call('HGET', KEYS[1], ARGV[2])
if not f then return 0 end
local p = cjson.decode(f)
if p.state ~= 'claimed' or p.worker ~= ARGV[3] then return 0 end
if ARGV[4] == '' then
  redis.call('HDEL', KEYS[1], ARGV[2])
else
  redis.call('HSET', KEYS[1], ARGV[2], ARGV[4])
end
return 1
"""


def _field(index: int) -> str:
    return f"p{index}"


def _part_name(index: int) -> str:
    return f"part-{index:04d}.mp4"


class Claims:
    """A distributed try's parts in Redis, as one maker sees them."""

    def __init__(self, client: Any, job_id: str, ticket: str, worker: str) -> None:
        from .queue import _STATUS

        if not _ID.fullmatch(job_id) or not _TICKET.fullmatch(ticket):
            raise ValueError("not a job's id and ticket")
        self.client, self.ticket, self.worker = client, ticket, worker
        self.keys = [PARTS + job_id, _STATUS + job_id]

    def open(self, count: int) -> None:
        """The try's parts, none made yet (an older try's forgotten)."""
        pipe = self.client.pipeline()
        pipe.delete(self.keys[0])
        pipe.hset(self.keys[0], mapping={"ticket": self.ticket, "count": count})
        pipe.expire(self.keys[0], 7 * 86_400)  # a planner killed outright leaves it no longer
        pipe.execute()

    def close(self) -> None:
        with contextlib.suppress(Exception):
            if self.client.hget(self.keys[0], "ticket") == self.ticket.encode():
                self.client.delete(self.keys[0])

    def claim(self, index: int, worker: str | None = None) -> str:
        from .queue import LOST_AFTER

        said = self.client.eval(_CLAIM, 2, *self.keys, self.ticket, json.dumps(self.ticket),
                                _field(index), worker or self.worker, LOST_AFTER)  # fmt: skip
        return said.decode() if isinstance(said, bytes) else said

    def beat(self, index: int, worker: str | None = None) -> bool:
        said = self.client.eval(_PART_BEAT, 2, *self.keys, self.ticket, json.dumps(self.ticket),
                                _field(index), worker or self.worker)  # fmt: skip
        return (said.decode() if isinstance(said, bytes) else said) == "ok"

    def end(self, index: int, state: dict, worker: str | None = None) -> bool:
        return bool(self.client.eval(_PART_END, 2, *self.keys, self.ticket, _field(index),
                                     worker or self.worker, json.dumps(state)))  # fmt: skip

    def release(self, index: int, worker: str | None = None) -> None:
        """The part given back, for another maker to take at once."""
        self.client.eval(_PART_END, 2, *self.keys, self.ticket, _field(index),
                         worker or self.worker, "")  # fmt: skip

    def states(self) -> dict[int, dict]:
        """Each part's state that has one, by its index."""
        raw = self.client.hgetall(self.keys[0])
        out = {}
        for key, value in raw.items():
            key = key.decode()
            if key.startswith("p") and key[1:].isdigit():
                out[int(key[1:])] = json.loads(value)
        return out


@contextlib.contextmanager
def beating(claims: Claims, index: int, worker: str | None = None):
    """Beats the part's claim while the block runs; the event yielded is set once the claim is
    lost (the job ended, another try began, or another maker took it as this one's lost)."""
    from .queue import BEAT_S

    lost, done = threading.Event(), threading.Event()

    def loop() -> None:
        while not done.wait(BEAT_S):
            try:
                if not claims.beat(index, worker):
                    lost.set()
                    return
            except Exception:  # Redis away: the claim ages, and may be made again elsewhere
                log.debug("a part's beat was not heard", exc_info=True)

    thread = threading.Thread(target=loop, daemon=True, name="part-beat")
    thread.start()
    try:
        yield lost
    finally:
        done.set()
        thread.join(5)


class Staging:
    """A distributed try's files: in the results store under the job, or in the results folder
    (which all the queue's machines then share)."""

    def __init__(self, root: str, job_id: str, ticket: str) -> None:
        if not _ID.fullmatch(job_id) or not _TICKET.fullmatch(ticket):
            raise ValueError("not a job's id and ticket")
        self.job_id, self.ticket = job_id, ticket
        self.store = None
        if is_remote(root):
            from .runner import _store

            self.store = _store(root)
        else:
            self.folder = Path(root) / job_id / ".stage" / ticket

    def put(self, name: str, path: Path) -> None:
        if self.store is not None:
            self.store.stage(self.job_id, self.ticket, name, path)
            return
        self.folder.mkdir(parents=True, exist_ok=True)
        tmp = self.folder / f".{name}.{os.getpid()}.part"
        shutil.copyfile(path, tmp)
        os.replace(tmp, self.folder / name)

    def get(self, name: str, dest: Path) -> Path:
        if self.store is not None:
            return self.store.unstage(self.job_id, self.ticket, name, dest)
        tmp = dest.with_name(f".{dest.name}.{os.getpid()}.part")
        shutil.copyfile(self.folder / name, tmp)
        os.replace(tmp, dest)
        return dest

    def clear(self) -> None:
        with contextlib.suppress(Exception):
            if self.store is not None:
                self.store.clear_stage(self.job_id, self.ticket)
            else:
                shutil.rmtree(self.folder, ignore_errors=True)
                with contextlib.suppress(OSError):
                    self.folder.parent.rmdir()  # .stage, once no try has files there


# The planner's side, in the job's process


class Distributor:
    """Makes a plan's parts over the queue's workers: a ``PartsMaker`` for the engine. This
    machine makes parts too, as many at once as its plan says."""

    def __init__(self, url: str, root: str, job_id: str, ticket: str, queue: str,
                 worker: str, least: float | None = None) -> None:  # fmt: skip
        self.url, self.root, self.job_id, self.ticket = url, root, job_id, ticket
        self.queue, self.worker = queue, worker
        self.least = DISTRIBUTE_FROM if least is None else least

    def pays(self, plan: Any, client: Any) -> bool:
        """Whether the parts are worth sending: the picture is long enough, one wave of this
        machine's would not make them all, and another live worker serves the queue."""
        from .presence import workers

        if plan.duration < self.least or len(plan.pieces) <= plan.jobs:
            return False
        try:
            return any(self.queue in (w.get("queues") or []) and
                       any(name != self.worker for name in w["names"])
                       for w in workers(client))  # fmt: skip
        except Exception:  # noqa: BLE001 - Redis away: made here
            return False

    def here(self, plan: Any, order: list[int],
             progress: Callable[[float], None]) -> tuple[int, str] | None:  # fmt: skip
        """The parts made on this machine alone, as a recap not distributed makes them."""
        from .. import _engine

        runs = plan.part_runs()
        return _engine.render_all([runs[i].write() for i in order], plan.jobs, progress, 5)

    def __call__(self, plan: Any, order: list[int],
                 progress: Callable[[float], None]) -> tuple[int, str] | None:  # fmt: skip
        from ..engine import distribute
        from .queue import _down, broker

        down = _down()
        b = broker(self.url, [self.queue])
        if not self.pays(plan, b.client):
            b.close()
            log.info("job %s made here alone: distributing would not pay", self.job_id)
            return self.here(plan, order, progress)
        claims = Claims(b.client, self.job_id, self.ticket, self.worker)
        staging = Staging(self.root, self.job_id, self.ticket)
        stop = threading.Event()
        threads: list[threading.Thread] = []
        try:
            spec = distribute.spec_of(plan)
            listed = plan.parts_dir / distribute.SPEC
            listed.write_text(json.dumps(spec), encoding="utf-8")
            staging.put(distribute.SPEC, listed)
            staging.put(distribute.SOURCE, Path(plan.settings["source"]))
            if plan.settings["captions"]:
                staging.put(distribute.CAPTIONS, Path(plan.settings["captions"]))
            claims.open(len(plan.pieces))
            actor = b.get_actor(PART_ACTOR)
            for i in order:
                b.enqueue(actor.message(self.job_id, self.ticket, i).copy(queue_name=self.queue))
            runs = plan.part_runs()
            seconds = [(end - first) / plan.fps for _, first, end in plan.pieces]

            def here(index: int, check: Callable[[], None]) -> dict:
                from .. import _engine

                _engine.render(runs[index].write(), seconds[index], check=check)
                return {"here": True}

            def slot(k: int) -> None:
                # Behind the sound, as parts made here alone are (a thread's niceness is its
                # children's): the sound is on the critical path, the others' parts are not.
                with contextlib.suppress(OSError):
                    os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), 5)
                # Lingers: a part whose maker went silent is taken again here.
                make_parts(claims, order, f"{self.worker}#{k}", here, stop, linger=True)

            for k in range(max(1, plan.jobs)):
                thread = threading.Thread(target=slot, args=(k,), daemon=True)
                thread.start()
                threads.append(thread)
            fetched: set[int] = set()
            while True:
                try:
                    states = claims.states()
                    known = claims.client.hget(claims.keys[0], "ticket")
                except down:
                    time.sleep(1.0)  # the job's own time limit bounds an outage's wait
                    continue
                for i, state in states.items():
                    if state.get("state") == "failed":
                        return order.index(i), str(state.get("error") or "it failed")
                    if state.get("state") == "done" and i not in fetched:
                        if not state.get("here"):
                            staging.get(_part_name(i), plan.part_files[i])
                        fetched.add(i)
                progress(sum(seconds[i] for i in fetched))
                if len(fetched) == len(plan.pieces):
                    return None
                if known is None:
                    raise RenderError("the job's parts were forgotten while it ran")
                time.sleep(POLL_S)
        finally:
            stop.set()
            for thread in threads:
                thread.join(30)
            claims.close()
            staging.clear()
            b.close()


def make_parts(claims: Claims, order: list[int], name: str,
               make: Callable[[int, Callable[[], None]], dict], stop: threading.Event, *,
               linger: bool, first: int | None = None) -> None:  # fmt: skip
    """One maker's round: the parts no one has (``first``, already claimed, before them), in
    ``order``, each made by ``make(index, check)`` and its end said, until none is left to take
    (``linger``: until every part is made, waiting for those others have) or one has failed."""
    from .queue import _down

    down = _down()
    took = first
    while not stop.is_set():
        if took is None:
            try:
                states = claims.states()
                left = [i for i in order
                        if states.get(i, {}).get("state") not in ("done", "failed")]  # fmt: skip
                if not left or any(s.get("state") == "failed" for s in states.values()):
                    return
                took = next((i for i in left if claims.claim(i, name) == "claimed"), None)
            except down:
                stop.wait(1.0)  # Redis away: its parts wait for it
                continue
            if took is None:
                if not linger:
                    return
                stop.wait(POLL_S)
                continue
        with beating(claims, took, name) as lost:
            try:
                state = {"state": "done", "worker": name} | make(took, lambda: _stopped(stop, lost))
            except Declined:
                with contextlib.suppress(*down):
                    claims.release(took, name)
                raise
            except Exception as exc:
                if stop.is_set() or lost.is_set():
                    took = None
                    continue  # made again by whoever has it now
                state = {"state": "failed", "worker": name, "error": f"made by {name}: {exc}"}
        with contextlib.suppress(*down):  # unsaid, the claim ages and is made again
            claims.end(took, state, name)
        log.info("part %d of job %s %s by %s", took, claims.keys[0][len(PARTS):],
                 state["state"], name)  # fmt: skip
        if state["state"] == "failed":
            return
        took = None


def _stopped(*events: threading.Event) -> None:
    if any(e.is_set() for e in events):
        raise RenderError("the part was stopped")


# A maker's side, in any worker process


class Declined(Exception):
    """A part this machine leaves to others: its parts would not join theirs."""


_bundle: dict[str, Any] = {}  # this process's copy of the files of the last try it made parts of


def _files(staging: Staging, folder: Path, ffprobe: str = "ffprobe") -> tuple[dict, Path, Path]:
    from ..engine import distribute, media

    key = (staging.job_id, staging.ticket)
    if _bundle.get("key") != key:
        _drop_bundle()
        here = folder / f"{staging.job_id}.{staging.ticket}"
        here.mkdir(parents=True, exist_ok=True)
        spec_file = staging.get(distribute.SPEC, here / distribute.SPEC)
        spec = distribute.check_spec(json.loads(spec_file.read_text(encoding="utf-8")))
        if spec.get("maker") != distribute.maker_of():
            shutil.rmtree(here, ignore_errors=True)
            raise Declined(f"its plan is of {spec.get('maker')!r}, this machine has "
                           f"{distribute.maker_of()!r}")  # fmt: skip
        source = staging.get(distribute.SOURCE, here / "source.media")
        # The copy is a source like any: nothing opens it before the media check has.
        media.probe(source, ffprobe)
        captions = here / distribute.CAPTIONS
        if spec["captions"]:
            staging.get(distribute.CAPTIONS, captions)
        _bundle.update(key=key, folder=here, spec=spec, source=source, captions=captions)
    return _bundle["spec"], _bundle["source"], _bundle["captions"]


def _drop_bundle() -> None:
    folder = _bundle.pop("folder", None)
    _bundle.clear()
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)


_bundle_lock = threading.Lock()


def part_actor(job_id: str, ticket: str, index: int) -> None:
    """Makes part ``index`` of a distributed job, unless another maker has (or a newer try
    began), and beside it as many more of the job's parts as its plan makes at once on the
    cores here."""
    from ..engine import distribute
    from .cores import cores_here
    from .queue import _worker

    reporter = _worker["reporter"]
    try:
        claims = Claims(reporter.store.client, job_id, ticket, reporter.name)
        staging = Staging(_worker["out_root"], job_id, ticket)
    except ValueError:
        log.warning("a part's message names no job's try: left")
        return
    if not isinstance(index, int) or isinstance(index, bool) or index < 0:
        log.warning("a part's message of job %s names no part: left", job_id)
        return
    said = claims.claim(index)
    if said != "claimed":
        log.debug("part %d of job %s not taken: %s", index, job_id, said)
        return
    folder = scratch._sub("work") / scratch.name_of(os.getpid())
    folder.mkdir(exist_ok=True)
    stop = _worker.get("stop") or threading.Event()

    def files() -> tuple[dict, Path, Path]:
        with _bundle_lock:
            return _files(staging, folder)

    def make(i: int, check: Callable[[], None]) -> dict:
        spec, source, captions = files()
        if i >= len(spec["pieces"]):
            raise distribute.PlanRefused(f"the plan has no part {i}")
        made = _bundle["folder"] / _part_name(i)
        try:
            distribute.make_part(spec, i, source, captions, made, _bundle["folder"],
                                 check=check, timeout=_worker.get("time_limit") or 0)  # fmt: skip
            staging.put(_part_name(i), made)
        finally:
            with contextlib.suppress(FileNotFoundError):
                made.unlink()
        return {}

    try:
        spec = files()[0]
    except Declined as exc:
        log.warning("part %d of job %s left to other workers: %s", index, job_id, exc)
        claims.release(index)
        return
    except Exception as exc:
        claims.end(index, {"state": "failed", "worker": reporter.name,
                           "error": f"made by {reporter.name}: {exc}"})  # fmt: skip
        return
    pieces = spec["pieces"]
    order = sorted(range(len(pieces)), key=lambda i: pieces[i][1] - pieces[i][2])
    # As many at once as the planner would make on these cores, each with its threads.
    slots = max(1, min(len(pieces), -(-2 * cores_here() // spec["part_threads"])))
    extra = [threading.Thread(target=make_parts, args=(claims, order, f"{reporter.name}#{k}",
                                                       make, stop),
                              kwargs={"linger": False}, daemon=True)
             for k in range(1, slots)]  # fmt: skip
    for thread in extra:
        thread.start()
    make_parts(claims, order, reporter.name, make, stop, linger=False, first=index)
    for thread in extra:
        thread.join()
    with contextlib.suppress(Exception):
        count = int(claims.client.hget(claims.keys[0], "count") or 0)
        states = claims.states()
        if len(states) >= count and all(s.get("state") != "claimed" for s in states.values()):
            _drop_bundle()  # every part is made: no more of this try come here
