"""The timeline of a video of the media folder, and the stretches proposed on it."""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import FileResponse, Response
from starlette.routing import BaseRoute, Route

from ..errors import InputError, RenderError
from ..services._http import json_response
from . import analysis
from .common import (
    _CACHE_KEY,
    MAX_CACHED,
    PROPOSED_BY,
    TIMELINE_VERSION,
    Refused,
    _Shared,
)


class TimelineArea:
    """The timeline and the stretches proposed on it: a part of ``Studio``."""

    def timeline_routes(self) -> list[BaseRoute]:
        return [
            Route("/api/timeline", self._guarded(self._timeline), methods=["POST"]),
            Route("/api/timeline/{key}/thumbs.jpg", self._thumbs, methods=["GET"]),
            Route("/api/proposals", self._guarded(self._proposals), methods=["POST"]),
        ]

    def _analysed(self, source: str) -> tuple[Path, dict, Path]:
        """The media-checked file of a source, what probe says of it, and its cache folder
        (named by the file, its size and time, so an edited file is analysed again)."""
        import hashlib

        from ..engine import probe

        found = self._source(source)
        if found.lower().startswith(("http://", "https://")):
            raise Refused(400, "the timeline is made for a video of the media folder only")
        path = Path(found)
        info = probe(path)  # the media check every source passes
        if not info["has_video"]:
            raise InputError("the source has no video stream")
        if not info["duration"] > 0:
            raise InputError(f"{path.name} has no length ffmpeg can tell")
        stat = path.stat()
        key = hashlib.sha256(
            f"{TIMELINE_VERSION}\0{path}\0{stat.st_size}\0{stat.st_mtime_ns}".encode()
        ).hexdigest()[:32]
        return path, info, self.cache_root / key

    def _cached(self, folder: Path, name: str, make: Callable[[Path], dict[str, dict]]) -> dict:
        """The answer kept as ``name`` in ``folder``, or made: ``make`` answers every file of
        the folder its run finds, each kept."""
        done = folder / name
        if done.is_file():
            try:
                made = json.loads(done.read_text(encoding="utf-8"))
                os.utime(folder)  # opened lately: the last to be dropped
                return made
            except (OSError, ValueError):
                pass
        with self._turns.turn():  # a cached answer waits for no turn
            folder.mkdir(parents=True, exist_ok=True)
            work = Path(tempfile.mkdtemp(dir=folder, prefix=".work-"))
            try:
                found = make(work)
                for each, made in found.items():
                    part = work / each
                    part.write_text(json.dumps(made), encoding="utf-8")
                    os.replace(part, folder / each)
                self._prune_cache(keep=folder)
                return found[name]
            finally:
                shutil.rmtree(work, ignore_errors=True)

    def _prune_cache(self, keep: Path) -> None:
        """The timelines of the videos opened least lately are dropped past ``MAX_CACHED``."""
        try:
            folders = [p for p in self.cache_root.iterdir() if _CACHE_KEY.fullmatch(p.name)]
        except OSError:
            return
        if len(folders) <= MAX_CACHED:
            return
        folders.sort(key=lambda p: p.stat().st_mtime if p.exists() else 0)
        for old in folders[: len(folders) - MAX_CACHED]:
            if old != keep:
                shutil.rmtree(old, ignore_errors=True)

    def _analyse(self, path: Path, info: dict, folder: Path, work: Path) -> dict[str, dict]:
        """The timeline and what the stretches are proposed from, from one read of the pictures
        and, at the same time, one of the sound."""
        from concurrent.futures import ThreadPoolExecutor

        duration = info["duration"]
        with ThreadPoolExecutor(1) as pool:
            heard = (pool.submit(analysis.sound, path, work, duration) if info["has_audio"]
                     else None)  # fmt: skip
            thumbs, cuts = analysis.read_video(path, duration, work / "thumbs.jpg")
            shown, quiet = heard.result() if heard is not None else ([], [])
        assert thumbs is not None
        os.replace(work / "thumbs.jpg", folder / "thumbs.jpg")
        return {
            "proposals.json": {"cuts": cuts, "silences": quiet},
            "timeline.json": {"duration": duration, "fps": info["fps"], "thumbs": thumbs,
                              "peaks": shown, "peaks_per_second": analysis.PEAKS_PER_SECOND},
        }  # fmt: skip

    def timeline(self, source: str) -> dict:
        path, info, folder = self._analysed(source)
        made = self._cached(folder, "timeline.json",
                            lambda work: self._analyse(path, info, folder, work))  # fmt: skip
        made["thumbs"]["url"] = f"/api/timeline/{folder.name}/thumbs.jpg"
        return made

    def proposals(self, source: str, by: str = "both") -> dict:
        path, info, folder = self._analysed(source)
        made = self._cached(folder, "proposals.json",
                            lambda work: self._analyse(path, info, folder, work))  # fmt: skip
        cuts = made["cuts"] if by in ("cuts", "both") else []
        pauses = made["silences"] if by in ("pauses", "both") else []
        return made | {"segments": propose(cuts, info["duration"], pauses=pauses), "by": by}

    async def _one_at_a_time(self, source: object, work: Callable[[str], dict]) -> dict:
        # Requests for one video (the page asks again while it is made, or asks for its
        # timeline and its proposals at once) wait for one run: one run answers them all. A
        # source's lock is kept only while it is held or waited for, so the table stays small.
        key = f"analyses\0{source}"
        shared = self._analysing.get(key)
        if shared is None:
            shared = self._analysing[key] = _Shared()
        shared.users += 1
        try:
            async with shared.lock:
                try:
                    return await run_in_threadpool(work, source)  # type: ignore[arg-type]
                except RenderError as exc:
                    raise Refused(422, f"{exc}. Is the file whole? Try another video.") from None
        finally:
            shared.users -= 1
            if not shared.users:
                del self._analysing[key]

    async def _timeline(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, 'send {"source": ...}')
        return json_response(200, await self._one_at_a_time(body.get("source"), self.timeline))

    async def _proposals(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, 'send {"source": ...}')
        by = body.get("by", "both")
        if by not in PROPOSED_BY:
            raise Refused(400, f"'by' must be one of {', '.join(PROPOSED_BY)}: where the "
                          "stretches are cut, at the shot changes, the pauses or both")  # fmt: skip

        def proposals(source: str) -> dict:
            return self.proposals(source, by)

        return json_response(200, await self._one_at_a_time(body.get("source"), proposals))

    async def _thumbs(self, request: Request) -> Response:
        key = request.path_params["key"]
        path = self.cache_root / key / "thumbs.jpg"
        if not _CACHE_KEY.fullmatch(key) or not path.is_file():
            return json_response(404, self.error_body("no such file"))
        return FileResponse(path, media_type="image/jpeg",
                            headers={"cache-control": "private, max-age=86400"})  # fmt: skip


def propose(cuts: Sequence[float], duration: float, shortest: float = 1.0,
            pauses: Sequence[Sequence[float]] = ()) -> list[dict]:  # fmt: skip
    """A segment for each shot: from one cut to the next, leaving out shots too short to
    narrate; each shot split again at its ``pauses`` (start, end). Times are written as the
    segments file writes them.

    A shot is split at a pause's edges, the pause itself left out: each stretch then holds the
    speech it recaps from its first word to its last, with no dead air the recap would play
    first. A pause splits only where the speech on both sides of it, within the shot, lasts
    ``shortest`` at least, so no stretch is too short to narrate; one that reaches the shot's
    start or end (a silent shot, a pause at a cut) leaves the shot whole."""
    bounds = [0.0, *[c for c in cuts if 0 < c < duration], duration]
    quiet = sorted((float(s), float(e)) for s, e in pauses if e > s)
    stretches = []
    for a, b in zip(bounds, bounds[1:], strict=False):
        if b - a < shortest:
            continue
        at = a
        for s, e in quiet:
            if s - at >= shortest and b - e >= shortest:
                stretches.append((at, s))
                at = e
        stretches.append((at, b))
    return [{"start": f"{a:.3f}", "end": f"{b:.3f}", "voiceover": ""}
            for a, b in stretches]  # fmt: skip
