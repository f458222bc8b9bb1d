"""The render: in one pass, or each segment's picture by an ffmpeg of its own, several at once,
joined by stream copy with the sound made once beside them; on libx264 again when the hardware
encoder fails. And the cover, one framed frame."""

from __future__ import annotations

import contextlib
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
from .plan import Level, Plan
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
    """How many parts of the picture to render at once, and the encoder threads of each:
    ``asked`` (0: by the cores and the memory a part of ``pixels`` a frame holds), never more
    than the parts ``segments`` can be cut into. The hardware encoder takes a few sessions at
    most, and renders in one pass unless asked."""
    from ..jobs.cores import cores_here  # a worker's share when jobs run side by side

    cores = cores_here()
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


class Sound:
    """The recap's sound, begun in a thread of its own as soon as its mix is known (before the
    picture's framing is): its level found where it has a target, then, for a render in parts,
    made. One process at a time; the pictures' runs take the rest of the machine meanwhile.
    Signals reach only the main thread, so its children are stopped by its callbacks once
    ``close`` sets ``stop``."""

    def __init__(self, plan: Plan, report: Reporter) -> None:
        self.stop = threading.Event()
        self.made_by = plan  # the plan its mix and level are of
        self._held = report.holding()
        self._report = report
        pool = ThreadPoolExecutor(max_workers=1)
        self._made = pool.submit(self._make, plan)
        pool.shutdown(wait=False)

    def _make(self, plan: Plan) -> Level | None:
        level = plan.level
        if plan.premix is not None:
            level = find_level(plan, self._held, self.stop)
        if plan.jobs > 1:
            assert plan.parts_dir is not None
            plan.parts_dir.mkdir(parents=True, exist_ok=True)
            run = dataclasses.replace(plan, level=level).sound_run()
            _engine.render(run.write(), 0, check=lambda: check(self.stop))
        return level

    def level(self) -> Level | None:
        """The level found (with the sound made, in parts); its failure as the render's."""
        try:
            return self._made.result()
        except RenderError as exc:
            raise RenderError(f"the sound could not be made: {exc}") from None
        finally:
            self._report.release(self._held)

    def close(self) -> None:
        # Stopped by its checks within a tenth of a second: waited for, so no child outlives
        # the render; what it raised is the render's own failure, already said.
        self.stop.set()
        with contextlib.suppress(Exception):
            self._made.result(timeout=30)


def start_sound(plan: Plan) -> bool:
    """Whether ``plan``'s sound is made apart from its picture: its level is to be found, or
    the picture is in parts."""
    return plan.premix is not None or plan.jobs > 1


# Makes a plan's parts (given the plan and the parts' order, longest first, and told the seconds
# made as they are) into the plan's part files; returns None, or the failed part's place in
# that order and why it failed, as ``_engine.render_all`` does.
PartsMaker = Callable[[Plan, list[int], Callable[[float], None]], "tuple[int, str] | None"]


def render(plan: Plan, report: Reporter, sound: Sound | None = None,
           maker: PartsMaker | None = None) -> Plan:  # fmt: skip
    """The recap rendered as ``plan`` says, at its level; the plan it was rendered by.
    ``sound``: its sound begun already, for this plan's mix. ``maker``: who makes the parts of a
    plan in parts, in place of this machine alone."""
    own = sound is None and start_sound(plan)
    if own:
        sound = Sound(plan, report)
    try:
        try:
            return _render(plan, report, sound, maker)
        except RenderError as exc:
            if not plan.hardware:
                raise
            log.debug("the hardware render failed (%s); rendering with libx264", exc)
            # The sound goes on: it is the same for either encoder.
            done = _render(plan.in_software(), report, sound, maker)
            # Kept only once libx264 made it: a render that fails either way says nothing of
            # the encoder.
            lines = str(exc).strip().splitlines()
            media.hardware_failed(plan.commands.ffmpeg, lines[-1] if lines else "")
            return done
    finally:
        if own and sound is not None:
            sound.close()


def _render(plan: Plan, report: Reporter, sound: Sound | None,
            maker: PartsMaker | None = None) -> Plan:  # fmt: skip
    if plan.jobs > 1:
        assert sound is not None
        return render_in_parts(plan, report, sound, maker)
    if sound is not None:
        plan = dataclasses.replace(plan, level=sound.level())
    total = plan.duration
    run = plan.main_run()
    log.debug("render: %s", " ".join(run.argv))
    report({"stage": "render", "fraction": 0.0, "seconds_left": None,
            "message": plan.encoder[0], "duration": total})  # fmt: skip
    _engine.render(run.write(), total, progress_of(total, report))
    report({"stage": "render", "fraction": 1.0, "seconds_left": 0.0})
    return plan


def render_in_parts(plan: Plan, report: Reporter, sound: Sound,
                    maker: PartsMaker | None = None) -> Plan:  # fmt: skip
    """The picture in parts (a segment each, or a long one cut), ``plan.jobs`` at once, beside
    the sound begun before them; then the pictures joined by stream copy and the sound muxed
    with them."""
    assert plan.parts_dir is not None
    plan.parts_dir.mkdir(parents=True, exist_ok=True)
    listed = plan.parts_dir / "chunks.txt"
    listed.write_text(plan.concat_list(), encoding="utf-8")
    report({"stage": "render", "fraction": 0.0, "seconds_left": None,
            "message": f"{plan.encoder[0]}, {plan.jobs} at once",
            "duration": plan.duration})  # fmt: skip
    # The longest parts first: the last to start are short, so the parts end about together.
    order = sorted(range(len(plan.pieces)), key=lambda i: plan.pieces[i][1] - plan.pieces[i][2])
    if maker is not None:
        failed = maker(plan, order, progress_of(plan.duration, report))
    else:
        runs = plan.part_runs()
        argvs = [runs[i].write() for i in order]
        # The pictures a little behind the sound: they are many and it is one, in series.
        failed = _engine.render_all(argvs, plan.jobs, progress_of(plan.duration, report), 5)
    if failed is not None:
        index, why = failed
        segment = plan.pieces[order[index]][0] + 1
        raise RenderError(f"segment {segment}: the picture could not be made: {why}")
    plan = dataclasses.replace(plan, level=sound.level())
    _engine.render(plan.join_run().write(), plan.duration)
    report({"stage": "render", "fraction": 1.0, "seconds_left": 0.0})
    return plan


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
