"""``--framing auto``: each stretch's shots and the subject of each (a face, else what moves,
else a still subject that stands out, else the centre), found in a small gray decoding of the
stretch as the render reads it."""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from .. import _engine
from ..errors import RenderError
from .commands import Commands
from .media import FileCache, Probed

# Names of the analyses' files, unique in a working folder shared by threads.
_numbers = itertools.count()

ANALYSES_AT_ONCE = 4
# Each range's shots, kept per file, range and analysis: the studio's stills of one moment, the
# cover and a render again of the same source find the same windows without reading it again.
KEPT = 64
_found = FileCache(KEPT)


AROUND = 2.0  # seconds either side of a still's moment that its shot is looked for in


def find_subjects(
    video: Probed, reads: Sequence[tuple[float, float]], work: Path, ffmpeg: str = "ffmpeg"
) -> list[list[tuple[int, float | None, str]]]:
    """The shots of each stretch ``(start, seconds)`` of the probed source, each as (its first
    frame in the stretch, its subject's centre across the picture or None, what it is: "face",
    "motion", "saliency" or "none"). One ffmpeg run a stretch decodes it small and gray and finds
    its cuts; the engine finds the subjects in its samples, up to ``ANALYSES_AT_ONCE`` stretches
    at once (it lets the GIL go)."""

    if video.width <= 0 or video.height <= 0:
        return [[] for _ in reads]  # no picture to look at: the centre

    width, height = video.seen

    def one(index: int, start: float, length: float) -> list[tuple[int, float | None, str]]:
        key = _found.key(video.video, start, length, video.source_fps, video.crop)
        return _found.get(key, lambda: analyse(index, start, length))

    def analyse(index: int, start: float, length: float) -> list[tuple[int, float | None, str]]:
        cuts = work / f"cuts-{index}-{next(_numbers)}.txt"
        found = _engine.subject_filter(start, length, video.source_fps, width, height,
                                       str(cuts))  # fmt: skip
        # Inside the borders: the subject's place is then one across the picture framed.
        graph = (f"crop={video.crop}," if video.crop else "") + found["graph"]
        run = Commands(ffmpeg, work=work).analysis(video.video, found["input"], graph)
        status, frames, err, timed_out = _engine.run(run.write(), timeout=600)
        if run.graph_file is not None:
            run.graph_file.unlink(missing_ok=True)
        if status != 0 or timed_out:
            why = "it took longer than 600 s" if timed_out else err.strip()[-300:]
            raise RenderError(f"ffmpeg could not analyse the picture from {start:g} s: {why}")
        text = cuts.read_text(encoding="utf-8") if cuts.exists() else ""
        cuts.unlink(missing_ok=True)
        return _engine.subject_shots(frames, text, found["sampling"])

    with ThreadPoolExecutor(max_workers=max(1, min(ANALYSES_AT_ONCE, len(reads)))) as pool:
        done = [pool.submit(one, i, start, length) for i, (start, length) in enumerate(reads)]
        return [d.result() for d in done]


MARGIN = 1.0  # seconds between two stretches that are read as one


def merged(reads: Sequence[tuple[float, float]],
           margin: float = MARGIN) -> tuple[list[tuple[float, float]], list[int]]:  # fmt: skip
    """The source's ranges the stretches ``(start, seconds)`` lie in: those that overlap, touch
    or lie within ``margin`` of each other are one. Returns the ranges in order and, for each
    stretch, the number of its range."""
    order = sorted(range(len(reads)), key=lambda i: reads[i][0])
    ranges: list[list[float]] = []
    of = [0] * len(reads)
    for i in order:
        start, length = reads[i]
        if ranges and start <= ranges[-1][1] + margin:
            ranges[-1][1] = max(ranges[-1][1], start + length)
        else:
            ranges.append([start, start + length])
        of[i] = len(ranges) - 1
    return [(a, b - a) for a, b in ranges], of


def within(shots: Sequence[tuple[int, float | None, str]], range_start: float, start: float,
           fps: float) -> list[tuple[int, float | None, str]]:  # fmt: skip
    """The shots of a range as a stretch from ``start`` inside it sees them: counted from the
    stretch's first frame (the first at or after its start, as input seeking gives it), the
    shot it begins in from frame 0."""
    offset = math.ceil(start * fps - 1e-6) - math.ceil(range_start * fps - 1e-6)
    out: list[tuple[int, float | None, str]] = []
    for first, centre, by in shots:
        if first <= offset:
            out = [(0, centre, by)]
        else:
            out.append((first - offset, centre, by))
    return out


def shot_at(shots: Sequence[tuple[int, float | None, str]], offset: float,
             fps: float) -> float | None:  # fmt: skip
    # The first frame at or after the moment, as input seeking gives it.
    frame = math.ceil(offset * fps - 1e-6)
    centre = None
    for first, subject, _ in shots:
        if first <= frame:
            centre = subject
    return centre


def subject_at(video: Probed, at: float, work: Path, ffmpeg: str = "ffmpeg") -> float | None:
    """Where ``--framing auto`` centres the window at ``at``: the subject of the shot that holds
    it, looked for within ``AROUND`` seconds either side."""
    start = max(0.0, at - AROUND)
    end = min(video.duration, at + AROUND) if video.duration > 0 else at + AROUND
    if end <= at:
        end = at + 1.0 / video.source_fps
    shots = find_subjects(video, [(start, end - start)], work, ffmpeg)[0]
    return shot_at(shots, at - start, video.source_fps)


def subject_in(video: Probed, at: float, reads: Sequence[tuple[float, float]], work: Path,
               ffmpeg: str = "ffmpeg") -> float | None:  # fmt: skip
    """Where ``--framing auto`` centres the window at ``at`` in a recap whose auto-framed
    stretches read ``reads`` (start, seconds): the range the render analyses for that moment,
    so a still agrees with the render, else the shot around it."""
    ranges, _ = merged(reads)
    for start, length in ranges:
        if start <= at < start + length:
            shots = find_subjects(video, [(start, length)], work, ffmpeg)[0]
            return shot_at(shots, at - start, video.source_fps)
    return subject_at(video, at, work, ffmpeg)
