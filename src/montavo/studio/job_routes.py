"""A job as the page sends it: checked, submitted, and followed."""

from __future__ import annotations

import asyncio
import json
import os
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import BaseRoute, Route

from .. import _engine
from ..errors import InputError, RecapError
from ..options import BY_NAME, PAGE, RecapOptions
from ..services._http import json_response
from .common import (
    _JOB_ID,
    Refused,
    _Stream,
    inside,
)
from .jobs import FINAL, result_files, stored_files


class JobsArea:
    """Jobs checked, submitted and followed: a part of ``Studio``."""

    def job_routes(self) -> list[BaseRoute]:
        return [
            Route("/api/check", self._guarded(self._check), methods=["POST"]),
            Route("/api/jobs", self._guarded(self._submit), methods=["POST"]),
            Route("/api/jobs", self._job_list, methods=["GET"]),
            Route("/api/jobs/{id}", self._job, methods=["GET"]),
            Route("/api/jobs/{id}/events", self._events, methods=["GET"]),
        ]

    def job_from(self, body: object, *, need_source: bool = True) -> dict:
        """The job JSON a request sends, checked and turned into the jobs' own form. Without
        ``need_source`` a job with no source yet is checked as far as it goes (``source`` is
        then empty)."""
        from ..jobs.model import parse_job

        if not isinstance(body, dict):
            raise Refused(400, "the job must be a JSON object")
        body = {k.replace("-", "_"): v for k, v in body.items()}
        # What the page may set is the creator's choices. Where the studio fetches, speaks and
        # caches is its own configuration, not something a request can point elsewhere.
        unknown = sorted(k for k in body if k not in ("source", "segments") and (
            k not in BY_NAME or PAGE not in BY_NAME[k].where))  # fmt: skip
        if unknown:
            raise Refused(400, f"the studio does not take these options: {', '.join(unknown)}")
        # An unset choice is left out, unless None is a value of its own (loudness off).
        job = {k: v for k, v in body.items()
               if v is not None or k in ("source", "segments") or BY_NAME[k].nullable}  # fmt: skip
        sourceless = not need_source and not body.get("source")
        job["source"] = "none yet" if sourceless else self._source(body.get("source"))
        segments = body.get("segments")
        if isinstance(segments, str):
            path = inside(self.media_root, segments)
            if not path.is_file():
                raise InputError(f"no such segments file in the media folder: {segments}")
            job["segments"] = str(path)
        if isinstance(body.get("music"), str):
            job["music"] = str(inside(self.media_root, body["music"]))
        if self.speech_api is not None:
            job |= {"speech_api": self.speech_api, "speech_protocol": self.speech_protocol}
        parsed = parse_job(job)
        if sourceless:
            parsed["source"] = ""  # checked as far as it goes; never run
        return parsed

    def check_job(self, job: dict) -> dict:
        """The checks ``recap`` makes before any work, on what can be known without fetching:
        the segments, the voice and, for a file, that every stretch lies within it. The first
        fault is refused."""
        summary, faults = self.faults(job)
        if faults:
            raise InputError(faults[0]["error"], faults[0]["segment"])
        return summary

    def faults(self, job: dict) -> tuple[dict, list[dict]]:
        """What ``check_job`` checks, with every fault found: each segment member by member,
        so one fault does not hide the next."""
        from ..engine import MAX_FPS, load_segments, option_faults, probe, segment_faults
        from ..services.speech import MAX_TEXT

        faults: list[dict] = []

        def fault(message: str, segment: int | None = None, field: str | None = None) -> None:
            faults.append({"segment": segment, "field": field, "error": self._unplaced(message)})

        segments = load_segments(job["segments"])
        checked, found = segment_faults(segments)
        if not isinstance(segments, list) or not segments:
            raise found[0].error()  # the refusal of the whole list
        options = RecapOptions.from_mapping(job["options"])
        for f in option_faults(options)[1]:
            fault(f.message, None, f.field)
        for f in found:
            if f.code == "too_long":
                fault(f"the narration is longer than {MAX_TEXT} characters", f.segment, f.field)
            else:
                fault(f.message, f.segment, f.field)
        for n, seg in enumerate(segments, 1):
            self._speech_faults(seg, n, options.voice, fault)
        summary: dict[str, Any] = {"segments": [
            None if s is None else
            {"start": s["start"], "end": s["end"], "length": s["end"] - s["start"]}
            for s in checked
        ]}  # fmt: skip
        if job["source"] and not job["source"].lower().startswith(("http://", "https://")):
            try:
                info = probe(Path(job["source"]))
                if not info["has_video"]:
                    raise InputError("the source has no video stream")
            except InputError as exc:
                fault(exc.reason, None, "source")
                return summary, faults
            fps = min(info["fps"] or 30.0, MAX_FPS)
            known = [(n, s) for n, s in enumerate(checked, 1) if s is not None]
            stretches = [(s["start"], s["end"]) for _, s in known]
            for k, field, _, message in _engine.within_faults(stretches, info["duration"],
                                                               1.0 / fps):  # fmt: skip
                fault(message, known[k - 1][0], field)
            summary["duration"] = info["duration"]
            # As the render refuses it once it has the source, which a job here would find a
            # moment after it starts.
            if options.cover_at is not None and options.cover_at >= info["duration"]:
                fault(f"the cover's time ({options.cover_at:g} s) is past the end of the video "
                      f"({info['duration']:g} s)", None, "cover_at")  # fmt: skip
        return summary, faults

    def _speech_faults(self, seg: object, n: int, voice: str,
                       fault: Callable[..., None]) -> None:  # fmt: skip
        """What the bundled speech service would refuse of a segment's narration."""
        from ..services.speech import MAX_TEXT

        if self._speech is None or not isinstance(seg, dict):
            return
        text = seg.get("voiceover")
        if isinstance(text, str) and text.strip() and len(text) <= MAX_TEXT:
            from ..services.speech import SpeechError as ServiceError

            own = seg.get("voice")
            try:
                self._speech.check_text_voice(text, own if isinstance(own, str) else voice,
                                              "narration")  # fmt: skip
            except ServiceError as exc:
                fault(str(exc), n, "voice" if exc.param == "voice" else "voiceover")

    async def _check(self, request: Request, body: Any) -> Response:
        faults: list[dict] = []
        if isinstance(body, dict):
            # Each option checked by itself, so a wrong one does not hide the segments' faults.
            body = {k.replace("-", "_"): v for k, v in body.items()}
            for key in [k for k in body if k not in ("source", "segments")]:
                option = BY_NAME.get(key)
                if option is None or PAGE not in option.where or body[key] is None:
                    continue
                try:
                    option.check(body[key])
                except InputError as exc:
                    faults.append({"segment": None, "field": key, "error": exc.reason})
                    del body[key]
            # The files named, each a fault of its own field: the source, then the music.
            if body.get("source"):
                try:
                    self._source(body["source"])
                except InputError as exc:
                    faults.append({"segment": None, "field": "source", "error": exc.reason})
                    body["source"] = None
            if isinstance(body.get("music"), str):
                try:
                    music = inside(self.media_root, body["music"])
                except Refused as exc:
                    faults.append({"segment": None, "field": "music",
                                   "error": f"the music must be a file of the media folder: "
                                            f"{exc}"})  # fmt: skip
                    del body["music"]
                else:
                    if not music.is_file():
                        said = f"no such music file in the media folder: {body['music']}"
                        faults.append({"segment": None, "field": "music", "error": said})
                        del body["music"]
            job = self.job_from(body, need_source=False)
        else:
            job = self.job_from(body, need_source=False)
        summary, found = await run_in_threadpool(self.faults, job)
        faults += found
        if faults:
            first = faults[0]
            return json_response(400, {"error": first["error"], "segment": first["segment"],
                                       "faults": faults} | summary)  # fmt: skip
        return json_response(200, {"ok": True} | summary)

    async def _submit(self, request: Request, body: Any) -> Response:
        from ..engine import load_segments
        from ..jobs.model import job_id

        job = self.job_from(body)
        if not isinstance(job["segments"], list):
            # The job carries what was checked, and its id says what it holds, not where.
            job["segments"] = await run_in_threadpool(load_segments, job["segments"])
            job["id"] = job_id({k: v for k, v in job.items() if k != "id"})
        await run_in_threadpool(self.check_job, job)
        assert self.jobs is not None
        # Counted and queued under one lock, so requests at once cannot pass the cap together.
        async with self._submitting:
            waiting = await run_in_threadpool(self._waiting)
            if len(waiting) >= self.max_waiting and job["id"] not in waiting:
                raise Refused(429, f"{len(waiting)} jobs of this studio are waiting or running, "
                              "as many as it takes; try again when one is done")  # fmt: skip
            try:
                await run_in_threadpool(self.jobs.submit, job)
            except RecapError as exc:
                raise Refused(503, f"the job could not be queued: {exc}") from None
            self._mine.add(job["id"])
        return json_response(202, {"id": job["id"]})

    def _waiting(self) -> set[str]:
        """The jobs this studio submitted that have not ended: a shared queue's backlog from
        elsewhere is not the studio's to cap."""
        assert self.jobs is not None
        states = {i: self.jobs.get(i) for i in self._mine}
        unended = ("queued", "running", "retrying", "worker lost")
        self._mine = {i for i, s in states.items() if s is not None and s.get("state") in unended}
        return set(self._mine)

    def _shown(self, state: dict) -> dict:
        files = []
        if state["state"] == "done":
            files = (stored_files(self.store, state["id"]) if self.store is not None
                     else result_files(self.out_root, state["id"]))  # fmt: skip
        shown = {k: v for k, v in state.items() if k != "version"}
        if isinstance(shown.get("error"), dict) and isinstance(shown["error"].get("message"), str):
            shown["error"] = shown["error"] | {"message": self._plain(shown["error"]["message"])}
        shown["source"] = self._shown_source(state.get("source"))
        shown["result_url"] = f"/results/{state['id']}/{files[0]}" if files else None
        shown["files"] = {os.path.splitext(f)[1][1:]: f"/results/{state['id']}/{f}"
                          for f in files}  # fmt: skip
        return shown

    def _shown_source(self, source: object) -> str | None:
        """A source as the page names it: a URL, or a path in the media folder; never where
        the folder lies on the studio's machine."""
        if not isinstance(source, str) or not source:
            return None
        if source.lower().startswith(("http://", "https://")):
            return source
        path = Path(source)
        return (
            str(path.relative_to(self.media_root))
            if path.is_relative_to(self.media_root)
            else path.name
        )

    async def _job_list(self, request: Request) -> Response:
        assert self.jobs is not None
        states = await run_in_threadpool(self.jobs.all)
        # A result's files may be looked up in a bucket: off the event loop.
        shown = await run_in_threadpool(lambda: [self._shown(s) for s in states[:200]])
        return json_response(200, {"jobs": shown})

    async def _state(self, job_id: str) -> dict | None:
        if not _JOB_ID.fullmatch(job_id):
            return None
        assert self.jobs is not None
        return await run_in_threadpool(self.jobs.get, job_id)

    async def _job(self, request: Request) -> Response:
        state = await self._state(request.path_params["id"])
        if state is None:
            return json_response(404, self.error_body("no such job"))
        return json_response(200, await run_in_threadpool(self._shown, state))

    async def _events(self, request: Request) -> Response:
        """Server-sent events: the job's state each time it changes, until it is done or
        failed (or the page goes away, or the job outlives its time limit)."""
        job_id = request.path_params["id"]
        if await self._state(job_id) is None:
            return json_response(404, self.error_body("no such job"))
        limit = (self.time_limit or 86_400.0) + 60.0
        client = request.client.host if request.client else None
        if self._streams[client] >= self.max_client_streams:
            return json_response(
                429,
                self.error_body(
                    f"at most {self.max_client_streams} event streams at once from one client"
                ),
            )
        # Taken now, with no await since the count was read, and given back when the answer
        # ends, however it ends.
        self._streams[client] += 1

        def release() -> None:
            self._streams[client] -= 1

        async def changes() -> Any:
            seen: object = None
            quiet_since = time.monotonic()
            ends = time.monotonic() + limit
            while time.monotonic() < ends:
                state = await self._state(job_id)
                if state is None:
                    return
                if state.get("version") != seen:
                    seen = state.get("version")
                    quiet_since = time.monotonic()
                    shown = await run_in_threadpool(self._shown, state)
                    yield f"data: {json.dumps(shown)}\n\n".encode()
                    if state["state"] in FINAL:
                        return
                elif time.monotonic() - quiet_since > 15:
                    quiet_since = time.monotonic()
                    yield b": still working\n\n"  # keeps proxies from closing the stream
                await asyncio.sleep(0.2)

        headers = {"cache-control": "no-store", "x-accel-buffering": "no"}
        return _Stream(changes(), release, headers=headers, media_type="text/event-stream")
