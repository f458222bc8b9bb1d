"""Previews: a narration spoken, a still of the vertical frame, and the render's windows."""

from __future__ import annotations

import dataclasses
import math
import os
import shutil
import tempfile
from pathlib import Path
from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import BaseRoute, Route

from .. import _engine
from ..errors import InputError, RecapError, RenderError
from ..options import PAGE, RecapOptions
from ..services._http import json_response
from .common import (
    Refused,
    _is_natural,
)

PREVIEW_CACHE = 64  # narrations kept, as spoken for the previews


class PreviewsArea:
    """Spoken narrations, stills and windows: a part of ``Studio``."""

    def preview_routes(self) -> list[BaseRoute]:
        return [
            Route("/api/speech/preview", self._guarded(self._speech_preview), methods=["POST"]),
            Route("/api/frame", self._guarded(self._frame), methods=["POST"]),
            Route("/api/windows", self._guarded(self._windows), methods=["POST"]),
        ]

    def _speak(self, text: str, voice: str) -> tuple[bytes, float, str]:
        key = (voice, text)
        with self._previews_lock:  # requests run in threads at once
            if key in self._previews:
                self._previews.move_to_end(key)
                return self._previews[key]
        from ..engine import measure
        from ..engine.voice import spoken

        work = Path(tempfile.mkdtemp(dir=self._work))
        kind = "audio/mpeg"
        try:
            if _is_natural(voice, self._natural):
                from ..engine.report import Reporter
                from ..engine.voice import speak_here

                try:
                    path = speak_here([spoken(text)], [voice], work, Reporter(None))[0][0]
                except RecapError as exc:
                    raise Refused(503, getattr(exc, "reason", str(exc))) from None
                audio, kind = path.read_bytes(), "audio/wav"
            elif self._speech is not None:
                from ..services.speech import SpeechError as ServiceError

                try:
                    said = spoken(text)  # emoji shown, never said
                    self._speech.check_text_voice(said, voice, "text")
                    audio = self._speech.synthesise(said, voice)
                except ServiceError as exc:
                    raise Refused(exc.status if exc.status < 500 else 503, str(exc)) from None
                path = work / "preview.mp3"
                path.write_bytes(audio)
            else:
                from .. import narration

                assert self.speech_api is not None
                path = narration.speak_all(
                    [text], voice=voice, api=self.speech_api, protocol=self.speech_protocol,
                    workdir=work, api_key=os.environ.get("MONTAVO_SPEECH_KEY") or None,
                )[0]  # fmt: skip
                audio = path.read_bytes()
            seconds = measure([path], "ffprobe")[0]
        finally:
            shutil.rmtree(work, ignore_errors=True)
        with self._previews_lock:
            self._previews[key] = (audio, seconds, kind)
            while len(self._previews) > PREVIEW_CACHE:
                self._previews.popitem(last=False)
        return audio, seconds, kind

    async def _speech_preview(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, 'send {"text": ..., "voice": ...}')
        text, voice = body.get("text"), body.get("voice", "en-us")
        if not isinstance(text, str) or not text.strip() or not isinstance(voice, str):
            raise Refused(400, "text must be a non-empty string and voice a voice name")
        from ..engine.voice import spoken

        if not spoken(text).strip():
            raise Refused(400, "the narration holds only emoji or pictographs, which a voice "
                          "does not say")  # fmt: skip
        natural = _is_natural(voice, self._natural)
        if self._voices and voice not in self._voices and not natural:
            raise Refused(400, f"unknown voice {voice!r}")
        audio, seconds, kind = await run_in_threadpool(self._speak, text, voice)
        headers = {"x-montavo-seconds": f"{seconds:.3f}", "cache-control": "no-store"}
        return Response(audio, 200, headers, media_type=kind)

    def _still(self, source: str, info: dict, at: float, opts: RecapOptions,
               caption: str | None, recap: Any = None) -> bytes:  # fmt: skip
        from .. import captions as cap
        from ..engine import cover, probed, subject_in
        from ..engine.borders import picture_of

        canvas = cap.canvas_of(opts)
        look = cap.look_of(opts) if opts.captions is not None else None
        framing = opts.framing
        cue = None
        if caption and look is not None:
            cues = cap.cues_from(_engine.caption_cues(caption, 0.0, 3.0, 3.0,
                                                      **canvas.phrasing(look)))  # fmt: skip
            cue = cues[0] if cues else None
        work = Path(tempfile.mkdtemp(dir=self._work))
        try:
            dest = work / "frame.jpg"
            video = probed(Path(source), info)
            if not opts.keep_borders:  # the picture the render frames, inside its borders
                video = dataclasses.replace(video, picture=picture_of(video, work))
            # auto: the window the render gives that moment, from the range the render reads
            # for the recap's own stretches, so the two agree.
            reads = _auto_reads(video, opts, recap)
            centre = subject_in(video, at, reads, work) if framing == "auto" else None
            # A seek into the last frames of some files finds nothing to decode: then a
            # second earlier.
            for when in (at, max(0.0, at - 1.0), 0.0):
                cover(Path(source), when, dest, work, framing, cue, look,
                      opts.captions_position, opts.captions_font, "ffmpeg", centre,
                      canvas=canvas, picture=video.crop)  # fmt: skip
                if dest.is_file():
                    return dest.read_bytes()
            raise RenderError("ffmpeg found no frame to show in the video")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    async def _frame(self, request: Request, body: Any) -> Response:
        """A still of the vertical frame at a time, framed and captioned as the render will."""
        if not isinstance(body, dict):
            raise Refused(400, "the request must be a JSON object")
        source = self._source(body.get("source"))
        if source.lower().startswith(("http://", "https://")):
            raise Refused(400, "a still can be shown for a video of the media folder only")
        from ..engine import probe

        info = await run_in_threadpool(probe, Path(source))  # the media check every source passes
        at = body.get("at", 0.0)
        if not isinstance(at, int | float) or isinstance(at, bool) or not math.isfinite(at):
            raise Refused(400, "'at' must be a time in seconds")
        # At or past the end there is no frame to seek to: the last one is shown.
        if info["duration"] > 0:
            at = min(at, max(0.0, info["duration"] - 1.0 / (info["fps"] or 30.0)))
        # The rest are the recap's options, as the page sets them: the still is framed and
        # captioned as the render will be.
        given = {
            k: v
            for k, v in body.items()
            if k not in ("source", "at", "caption", "segments", "narrations")
        }
        opts = RecapOptions.from_mapping(given, PAGE)
        caption = body.get("caption")
        if caption is not None and not isinstance(caption, str):
            raise Refused(400, "'caption' must be a string")
        try:
            jpeg = await run_in_threadpool(self._still, source, info, max(float(at), 0.0), opts,
                                           caption, (body.get("segments"),
                                                     body.get("narrations")))  # fmt: skip
        except RecapError as exc:
            raise Refused(422, str(exc)) from None
        return Response(jpeg, 200, {"cache-control": "no-store"},
                        media_type="image/jpeg")  # fmt: skip

    async def _windows(self, request: Request, body: Any) -> Response:
        """Where the render's window lies in the source, segment by segment and shot by shot,
        for the page to draw over its player."""
        if not isinstance(body, dict):
            raise Refused(400, "the request must be a JSON object")
        source = self._source(body.get("source"))
        if source.lower().startswith(("http://", "https://")):
            raise Refused(400, "the windows can be shown for a video of the media folder only")
        segments = body.get("segments")
        if not isinstance(segments, list):
            raise Refused(400, "'segments' must be the list of segments")
        from ..engine import probe

        info = await run_in_threadpool(probe, Path(source))  # the media check every source passes
        if not info["has_video"]:
            raise InputError("the source has no video stream")
        # The body of a still may be sent as it is: its moment and caption change no window.
        given = {k: v for k, v in body.items()
                 if k not in ("source", "at", "caption", "segments", "narrations")}  # fmt: skip
        opts = RecapOptions.from_mapping(given, PAGE)

        def found() -> dict:
            from .windows import windows

            work = Path(tempfile.mkdtemp(dir=self._work))
            try:
                return windows(Path(source), info, opts, segments, body.get("narrations"), work)
            finally:
                shutil.rmtree(work, ignore_errors=True)

        try:
            made = await run_in_threadpool(found)
        except RecapError as exc:
            raise Refused(422, str(exc)) from None
        return json_response(200, made, {"cache-control": "no-store"})


def _auto_reads(video: Any, opts: RecapOptions, recap: Any) -> list[tuple[float, float]]:
    """The stretches of the page's segments that the render frames by ``auto``, as it reads
    them (start, seconds), laid out with the narrations' lengths the page has measured. None
    when the segments do not yet pass the checks: the still is then of the shot around it."""
    segments, narrations = recap if isinstance(recap, tuple) else (None, None)
    if not isinstance(segments, list) or not segments:
        return []
    try:
        checked = _engine.check_segments(segments)
    except (RecapError, ValueError, TypeError):
        return []
    from .windows import laid_out, measured_lengths

    layouts = laid_out(video, opts, checked, measured_lengths(narrations, len(checked)))
    if not layouts:
        return []
    return [(layout.start, layout.take) for seg, layout in zip(checked, layouts, strict=True)
            if seg.get("framing", opts.framing) == "auto"]  # fmt: skip
