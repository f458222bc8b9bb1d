"""Black borders around the source's picture (a 2.39:1 film padded into 16:9, a 4:3 picture
pillarboxed): found once per source by ffmpeg's cropdetect over frames sampled across it, and
cut away before any framing, so a window or a blur shows the picture, not the bars."""

from __future__ import annotations

import logging
import re
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from .. import _engine
from .commands import Commands
from .media import FileCache, Probed

log = logging.getLogger("montavo")

SAMPLES = 9  # moments looked at, spread over the source
AT_ONCE = 9  # each run waits on its input more than it computes
AGREE = 0.6  # of them that must show the same picture
# A border narrower than this part of a side is no border: coding noise at an edge, or a
# picture that was cut a few pixels short.
LEAST = 0.02
_FOUND = re.compile(
    r"\[Parsed_cropdetect_\d+(?: @ [^\]]+)?\].* crop=(-?\d+):(-?\d+):(-?\d+):(-?\d+)"
)

# Kept per file, the last KEPT: a long-running studio or worker sees many sources.
KEPT = 256
_cache = FileCache(KEPT)


def picture_of(
    video: Probed, work: Path, ffmpeg: str = "ffmpeg"
) -> tuple[int, int, int, int] | None:
    """The picture inside the source's black borders, as (width, height, x, y), or None when
    it has none (or the frames do not agree on any): kept per file, so the render, the cover
    and the studio's still cut the same."""
    if video.width <= 0 or video.height <= 0 or video.duration <= 0:
        return None

    def detect() -> tuple[int, int, int, int] | None:
        found = _detect(video, work, ffmpeg)
        if found is not None:
            w, h, x, y = found
            log.info("black borders: the picture is %dx%d at %d,%d of %dx%d", w, h, x, y,
                     video.width, video.height)  # fmt: skip
        return found

    return _cache.get(_cache.key(video.video), detect)


def _detect(video: Probed, work: Path, ffmpeg: str) -> tuple[int, int, int, int] | None:
    commands = Commands(ffmpeg, work=work)

    def one(k: int) -> list[tuple[int, ...]]:
        run = commands.borders(video.video, video.duration * (k + 0.5) / SAMPLES)
        status, _, err, timed_out = _engine.run(run.write(), timeout=60)
        if status != 0 or timed_out:
            log.debug("no border detection: %s", err.strip()[-300:])
            return []
        return [tuple(int(v) for v in m.groups()) for m in _FOUND.finditer(err)]

    # A run for each moment, a few at once: inputs of one run are read one after another.
    with ThreadPoolExecutor(max_workers=AT_ONCE) as pool:
        rects = [r for found in pool.map(one, range(SAMPLES)) for r in found]
    return agreed(rects, video.width, video.height)


def agreed(
    rects: list[tuple[int, ...]], width: int, height: int
) -> tuple[int, int, int, int] | None:
    """The picture most frames show, from cropdetect's (w, h, x, y) of each: a frame that is
    black all over, or dark at an edge, finds less of it, and is outvoted."""
    valid = [r for r in rects if r[0] > 0 and r[1] > 0 and r[2] >= 0 and r[3] >= 0]
    if not valid:
        return None
    # Frames agree when their edges lie within a few pixels of each other.
    snap = [tuple(round(v / 8) for v in r) for r in valid]
    common, count = Counter(snap).most_common(1)[0]
    if count < AGREE * len(valid):
        return None
    group = [r for r, s in zip(valid, snap, strict=True) if s == common]
    left = min(r[2] for r in group)
    top = min(r[3] for r in group)
    right = min(width, max(r[2] + r[0] for r in group))
    bottom = min(height, max(r[3] + r[1] for r in group))
    w, h = (right - left) // 2 * 2, (bottom - top) // 2 * 2
    trimmed = (width - w) / width, (height - h) / height
    if max(trimmed) < LEAST or w < width / 4 or h < height / 4:
        return None
    return w, h, left, top
