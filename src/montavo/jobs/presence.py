"""Which workers are alive: each worker process keeps a record of itself in Redis that expires
unless refreshed, so a killed worker drops off the list once its record's time is up, and one
stopped cleanly removes its own at once."""

from __future__ import annotations

import contextlib
import json
import logging
import threading
from collections.abc import Callable
from typing import Any

_KEY = "montavo:worker:"
TTL_S = 10.0  # as long as a job goes unbeaten before it is found lost
EVERY_S = 2.0
log = logging.getLogger("montavo.worker")


class Presence:
    """A worker process's own record, ``montavo:worker:<name>``, written every ``EVERY_S``
    seconds with the job it makes now (``running()``), each write living ``ttl`` seconds."""

    def __init__(self, client: Any, name: str, about: dict, running: Callable[[], str | None],
                 ttl: float = TTL_S) -> None:  # fmt: skip
        self.client, self.key, self.about, self.running = client, _KEY + name, about, running
        self.ttl = ttl
        self.every = min(EVERY_S, ttl / 3)
        self._closing = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="montavo-presence", daemon=True)
        self._thread.start()

    def _loop(self) -> None:
        while not self._closing.is_set():
            try:
                self.write()
            except Exception:  # noqa: BLE001 - Redis away: written again on the next round
                log.debug("worker record not written", exc_info=True)
            self._closing.wait(self.every)

    def write(self) -> None:
        seconds, micros = self.client.time()
        record = self.about | {"job": self.running(), "beat": seconds + micros / 1e6}
        self.client.set(self.key, json.dumps(record), px=max(1, int(self.ttl * 1000)))

    def close(self) -> None:
        self._closing.set()
        self._thread.join(5)
        with contextlib.suppress(Exception):  # Redis away: the record expires on its own
            self.client.delete(self.key)


def workers(client: Any) -> list[dict]:
    """The live workers, each a ``montavo worker`` (one machine's ``host`` and ``pid``) with
    its ``processes`` (and ``cores``, each one's share), ``queues``, the ``jobs`` it makes now,
    its latest ``beat`` and how many seconds ago that was (``beat_age``), and its processes'
    names as job records show them."""
    seconds, micros = client.time()
    now = seconds + micros / 1e6
    keys = sorted(client.scan_iter(match=_KEY + "*", count=500))
    grouped: dict[tuple[str, int], dict] = {}
    for raw in client.mget(keys) if keys else []:
        if raw is None:  # expired between the scan and the read
            continue
        try:
            p = json.loads(raw)
            key = (str(p["host"]), int(p["worker_pid"]))
        except (ValueError, TypeError, KeyError):
            continue
        w = grouped.setdefault(key, {
            "host": key[0], "pid": key[1], "processes": p.get("processes"),
            "cores": p.get("cores"),
            "queues": p.get("queues"), "jobs": [], "beat": 0.0, "started": p.get("started"),
            "names": []})  # fmt: skip
        w["names"].append(p.get("name"))
        if p.get("job") is not None:
            w["jobs"].append(p["job"])
        w["beat"] = max(w["beat"], float(p.get("beat") or 0))
    shown = []
    for w in sorted(grouped.values(), key=lambda w: (w["host"], w["pid"])):
        w["jobs"].sort()
        w["names"].sort()
        w["beat_age"] = round(max(0.0, now - w["beat"]), 3)
        shown.append(w)
    return shown
