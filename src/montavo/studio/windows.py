"""The crop window the render shows of each segment, for the page to draw over its player: the
source's picture inside its borders, and per segment its framing's windows shot by shot.

Auto's shots come from the analysis the render makes (the ranges it reads, kept per file by
``framing``), and every window from the engine's own reading of its crop expressions, so what
the page draws is what the render crops."""

from __future__ import annotations

import dataclasses
import math
from pathlib import Path
from typing import Any

from .. import _engine
from ..errors import RecapError
from ..options import RecapOptions


def _framing_text(framing: str) -> str:
    if framing == "center":
        return "centre"
    if framing.startswith("x="):
        return f"x={float(framing[2:]):g}"
    return framing


def measured_lengths(narrations: object, count: int) -> list[float]:
    if not isinstance(narrations, list) or len(narrations) != count:
        narrations = [None] * count
    return [float(n) if isinstance(n, int | float) and not isinstance(n, bool)
            and math.isfinite(n) and n >= 0 else 0.0 for n in narrations]  # fmt: skip


def laid_out(video: Any, opts: RecapOptions, checked: list[dict],
             lengths: list[float]) -> list:  # fmt: skip
    """The checked segments laid out as the render lays them out, with the narrations' lengths
    the page has measured; none when they cannot be."""
    from ..engine import plan

    stretches = [(seg["start"], seg["end"], length, seg.get("speed", opts.speed))
                 for seg, length in zip(checked, lengths, strict=True)]  # fmt: skip
    try:
        return plan.lay_out(stretches, opts.overflow, video.duration, video.source_fps,
                            video.fps)  # fmt: skip
    except (RecapError, ValueError):
        return []


def windows(source: Path, info: dict, opts: RecapOptions, segments: list, narrations: object,
            work: Path) -> dict:  # fmt: skip
    """The answer of ``/api/windows`` for a source that passed the media check."""
    from .. import captions as cap
    from ..engine import framing, probed
    from ..engine.borders import picture_of

    video = probed(source, info)
    if not opts.keep_borders:
        video = dataclasses.replace(video, picture=picture_of(video, work))
    width, height = video.width, video.height
    canvas = cap.canvas_of(opts)

    def rect(r: tuple[int, int, int, int]) -> dict:
        x, y, w, h = r
        return {"x": x / width, "y": y / height, "width": w / width, "height": h / height}

    def crop(framed: str, subjects: list | None = None) -> tuple[tuple, list]:
        return _engine.crop_windows(framed, width, height, canvas.width, canvas.height,
                                    video.crop, subjects or [])  # fmt: skip

    picture, _ = crop("blur")
    # A segment passes when the render would take it: by itself, and within the video.
    checked, _ = _engine.segment_faults(segments)
    frame = 1.0 / video.fps
    known = [i for i, s in enumerate(checked) if s is not None]
    spans = [(checked[i]["start"], checked[i]["end"]) for i in known]
    past = {known[k - 1] for k, *_ in _engine.within_faults(spans, video.duration, frame)}
    passing = [i for i in known if i not in past]
    lengths = measured_lengths(narrations, len(segments))
    layouts = laid_out(video, opts, [checked[i] for i in passing], [lengths[i] for i in passing])
    if not layouts:
        passing = []
    laid = dict(zip(passing, layouts, strict=True))
    framed = {i: checked[i].get("framing", opts.framing) for i in passing}
    # The ranges the render analyses: its auto stretches, those that meet read as one.
    auto = [i for i in passing if framed[i] == "auto"]
    reads = [(laid[i].start, laid[i].take) for i in auto]
    ranges, of = framing.merged(reads)
    found = framing.find_subjects(video, ranges, work, opts.ffmpeg) if ranges else []
    out: list[dict | None] = [None] * len(segments)
    for i in passing:
        start, end = laid[i].start, laid[i].start + laid[i].take
        kind = framed[i]
        window: dict[str, Any] = {"framing": _framing_text(kind)}
        if kind != "auto":
            _, (one,) = crop(kind)
            window["shots"] = [{"from": round(start, 6), "to": round(end, 6), **rect(one),
                               "by": None}]  # fmt: skip
            if kind == "blur":
                window["blur"] = True
            out[i] = window
            continue
        k = of[auto.index(i)]
        shots = framing.within(found[k], ranges[k][0], start, video.source_fps) or [
            (0, None, "none")]  # fmt: skip
        _, places = crop("auto", [(first, centre) for first, centre, _ in shots])
        # Frames counted from the stretch's first, the first at or after its start.
        first_frame = math.ceil(start * video.source_fps - 1e-6)
        times = [start, *[(first_frame + first) / video.source_fps for first, *_ in shots[1:]]]
        listed = []
        for n, ((_, _, by), place) in enumerate(zip(shots, places, strict=True)):
            begins = times[n]
            ends = times[n + 1] if n + 1 < len(times) else end
            if begins >= end:
                break
            listed.append({"from": round(begins, 6), "to": round(min(ends, end), 6), **rect(place),
                           "by": by})  # fmt: skip
        window["shots"] = listed
        out[i] = window
    return {"picture": rect(picture), "windows": out}


__all__ = ["laid_out", "measured_lengths", "windows"]
