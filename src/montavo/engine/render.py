"""The render: in one pass, or each segment's picture by an ffmpeg of its own, several at once,
joined by stream copy with the sound made once beside them; on libx264 again when the hardware
encoder fails. And the cover, one framed frame."""

from __future__ import annotations

import dataclasses
import logging
import math
import os
import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

from .. import _engine
from ..errors import RenderError
from . import media
from .commands import Commands
from .loudness import check, find_level
from .plan import Plan
from .report import Reporter

log = logging.getLogger("montavo")

# What one segment's render at once holds at most (1080p decode, 1080x1920 encode), so the
# parts at once leave the machine its memory. About half of it is the encode's, which grows
# with the result's pixels.
PART_MEMORY = 600 * 2**20
PART_PIXELS = 1080 * 1920


def part_memory(pixels: int = PART_PIXELS) -> int:
    return int(PART_MEMORY * (0.5 + 0.5 * max(pixels, 1) / PART_PIXELS))


def picture_jobs(asked: int, segments: int, hardware: bool,
                 pixels: int = PART_PIXELS) -> tuple[int, int]:  # fmt: skip
    """How many segments' pictures to render at once, and the encoder threads of each: ``asked``
    (0: by the cores and the memory a part of ``pixels`` a frame holds), never more than the
    segments. The hardware encoder takes a few sessions at most, and renders in one pass
    unless asked."""
    cores = len(os.sched_getaffinity(0))
    if asked == 1 or segments < 2 or (hardware and not asked):
        return 1, cores
    if asked:
        jobs = min(asked, segments)
    elif cores < 2:
        return 1, cores
    else:
        # Measured: parts beat the one pass from 2 cores up (its graph runs mostly on one), and
        # all at once in one wave beat waves of fewer, each of them given a few threads.
        room = max(1, available_memory() // part_memory(pixels))
        jobs = max(1, min(segments, max(3, cores), room))
    return jobs, max(1, math.ceil(2 * cores / jobs))


def available_memory() -> int:
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return 4 * PART_MEMORY


def progress_of(total: float, report: Reporter) -> Callable[[float], None]:
    """Seconds rendered of ``total``, reported as the render stage's fraction and time left."""
    started = time.monotonic()

    def on_seconds(done: float) -> None:
        fraction = min(1.0, done / total) if total > 0 else 0.0
        elapsed = time.monotonic() - started
        left = elapsed * (1 - fraction) / fraction if fraction > 0.02 else None
        report({"stage": "render", "fraction": fraction, "seconds_left": left})

    return on_seconds


def render(plan: Plan, report: Reporter) -> Plan:
    """The recap rendered as ``plan`` says, at its level; the plan it was rendered by."""
    try:
        return _render(plan, report)
    except RenderError as exc:
        if not plan.hardware:
            raise
        log.debug("the hardware render failed (%s); rendering with libx264", exc)
        done = _render(plan.in_software(), report)
        # Kept only once libx264 made it: a render that fails either way says nothing of the
        # encoder.
        lines = str(exc).strip().splitlines()
        media.hardware_failed(plan.commands.ffmpeg, lines[-1] if lines else "")
        return done


def _render(plan: Plan, report: Reporter) -> Plan:
    if plan.jobs > 1:
        return render_in_parts(plan, report)
    if plan.premix is not None:
        plan = dataclasses.replace(plan, level=find_level(plan, report))
    total = plan.duration
    run = plan.main_run()
    log.debug("render: %s", " ".join(run.argv))
    report({"stage": "render", "fraction": 0.0, "seconds_left": None,
            "message": plan.encoder[0], "duration": total})  # fmt: skip
    _engine.render(run.write(), total, progress_of(total, report))
    report({"stage": "render", "fraction": 1.0, "seconds_left": 0.0})
    return plan


def render_in_parts(plan: Plan, report: Reporter) -> Plan:
    """Each segment's picture rendered on its own, ``plan.jobs`` at once, with the sound made
    once beside them (its loudness measured first, where it has a target); then the pictures
    joined by stream copy and the sound muxed with them."""
    assert plan.parts_dir is not None
    plan.parts_dir.mkdir(parents=True, exist_ok=True)
    listed = plan.parts_dir / "chunks.txt"
    listed.write_text(plan.concat_list(), encoding="utf-8")
    report({"stage": "render", "fraction": 0.0, "seconds_left": None,
            "message": f"{plan.encoder[0]}, {plan.jobs} at once",
            "duration": plan.duration})  # fmt: skip
    argvs = [run.write() for run in plan.part_runs()]
    measured = plan.premix is not None
    # The pictures' seconds, and the sound's when it is one of the runs.
    on_seconds = progress_of(plan.duration * (1 if measured else 2), report)
    made = None
    stop = threading.Event()
    held = report.holding()
    if not measured:
        # The sound first: it is one run over the whole recap, the pictures come in parts.
        argvs.insert(0, plan.sound_run().write())
    else:
        # Measured and made in a thread of its own, one process at a time; the pictures take
        # the rest of the machine meanwhile. Signals reach only the main thread, so the
        # thread's children are stopped by its callbacks once ``stop`` is set.
        def sound() -> Plan:
            with_level = dataclasses.replace(plan, level=find_level(plan, held, stop))
            _engine.render(with_level.sound_run().write(), 0, check=lambda: check(stop))
            return with_level

        pool = ThreadPoolExecutor(max_workers=1)
        made = pool.submit(sound)
        pool.shutdown(wait=False)
    try:
        # The pictures a little behind the sound: they are many and it is one, in series.
        failed = _engine.render_all(argvs, plan.jobs, on_seconds, 5 if measured else 0)
        # A picture that failed ends the sound too (stopped below): it would be thrown away.
        if made is not None and failed is None:
            try:
                plan = made.result()
            except RenderError as exc:
                raise RenderError(f"the sound could not be made: {exc}") from None
    finally:
        stop.set()
        if made is not None:
            _wait_quietly(made)
    report.release(held)
    if failed is not None:
        index, why = failed
        if not measured and index == 0:
            raise RenderError(f"the sound could not be made: {why}")
        raise RenderError(f"segment {index + measured}: the picture could not be made: {why}")
    _engine.render(plan.join_run().write(), plan.duration)
    report({"stage": "render", "fraction": 1.0, "seconds_left": 0.0})
    return plan


def _wait_quietly(made: Any) -> None:
    # Stopped by its checks within a tenth of a second: waited for, so no child outlives the
    # render; what it raised is the render's own failure, already said.
    try:
        made.result(timeout=30)
    except Exception:  # noqa: BLE001
        pass


# The cover


def cover(video: Path, at: float, dest: Path, work: Path, framing: str, cue: Any,
          look: Any, position: str, font: str, ffmpeg: str = "ffmpeg",
          centre: float | None = None, *, canvas: Any = None,
          picture: str = "") -> None:  # fmt: skip
    """One frame of ``video`` at ``at``, framed in the canvas's shape as ``framing`` says (with
    auto, on ``centre``, and inside ``picture``'s crop when given), with ``cue`` burned in
    when given a look (a ``captions.Look`` or a style's name), written as a JPEG to ``dest``."""
    from .. import captions as cap

    canvas = canvas or cap.Canvas()
    text_file = None
    if cue is not None and look is not None:
        text_file = work / f"cover-{os.getpid()}-{threading.get_ident()}.ass"
        cap.write_cover(cue, text_file, look, position, font, canvas)  # type: ignore[arg-type]
    graph = _engine.frame_graph(framing, str(text_file) if text_file else "", centre,
                                canvas.width, canvas.height, picture)  # fmt: skip
    run = Commands(ffmpeg, work=work).frame(video, at, graph, dest)
    status, _, err, _ = _engine.run(run.write(), timeout=120)
    if status != 0:
        raise RenderError(f"ffmpeg could not make the cover: {err.strip()[-300:]}")
