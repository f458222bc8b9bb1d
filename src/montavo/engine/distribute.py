"""A recap's picture made in parts by other machines. The plan goes to them as plain data, no
command and no path: each maker checks it and builds its own runs from it, with the engine that
built the planner's, so a part made anywhere is the part the planner would have made."""

from __future__ import annotations

import dataclasses
import functools
import math
import re
import subprocess
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .. import _engine
from ..errors import RenderError
from . import plan as planned
from .commands import Commands, timescale

VERSION = 1
# What a part's maker is handed besides the data: the source and the captions, by these names.
SOURCE = "source"
CAPTIONS = "captions.ass"
SPEC = "plan.json"

_FRAMING = re.compile(r"centre|blur|auto|x=(?:0|1|0?\.\d{1,6}|1\.0{1,6})")
_PICTURE = re.compile(r"\d{1,5}:\d{1,5}:\d{1,5}:\d{1,5}")
_QUALITIES = ("fast", "balanced", "best")


class PlanRefused(RenderError):
    """A part's plan that is not one this engine makes: another version, or not a plan."""


@functools.cache
def maker_of(ffmpeg: str = "ffmpeg") -> str:
    """This machine's montavo and ffmpeg, as a part's plan names them: libx264 of another
    build may encode the same frames otherwise, and parts of one recap must join unseen."""
    from .. import __version__

    try:
        said = subprocess.run([ffmpeg, "-hide_banner", "-version"], capture_output=True,
                              text=True, timeout=30).stdout  # fmt: skip
    except (OSError, subprocess.SubprocessError):
        said = ""
    first = said.splitlines()[0].strip() if said.strip() else "no ffmpeg"
    return f"montavo {__version__}; {first}"


def spec_of(plan: planned.Plan) -> dict:
    """``plan`` as data for a part's maker: its settings without their paths, each segment's
    layout, framing and shots, and its parts."""
    s = plan.settings
    return {
        "version": VERSION, "maker": maker_of(plan.commands.ffmpeg), "fps": s["fps"],
        "source_fps": s["source_fps"],
        "quality": s["quality"], "captions": bool(s["captions"]), "jobs": s["jobs"],
        "part_threads": s["part_threads"], "size": list(s["size"]), "picture": s["picture"],
        "segments": [{"layout": dataclasses.asdict(seg.layout), "framing": seg.framing,
                      "subjects": [list(step) for step in seg.subjects]}
                     for seg in plan.segments],
        "pieces": [list(p) for p in plan.pieces],
    }  # fmt: skip


def _number(value: Any, what: str, *, whole: bool = False, low: float = 0.0) -> Any:
    ok = isinstance(value, int) if whole else isinstance(value, int | float)
    if isinstance(value, bool) or not ok or not math.isfinite(value) or value < low:
        raise PlanRefused(f"the part's plan has a bad {what}: {value!r}")
    return value


def check_spec(spec: Any) -> dict:
    """The plan as data, refused (``PlanRefused``) unless each value is one a plan holds: what
    reaches a filter is a number, a named framing or a crop of four numbers."""
    if not isinstance(spec, dict) or spec.get("version") != VERSION:
        raise PlanRefused("the part's plan is not one this version of montavo makes")
    for key in ("fps", "source_fps"):
        _number(spec.get(key), key, low=1e-3)
    for key in ("jobs", "part_threads"):
        _number(spec.get(key), key, whole=True, low=1)
    if not isinstance(spec.get("maker"), str):
        raise PlanRefused("the part's plan names no maker")
    if spec.get("quality") not in _QUALITIES or not isinstance(spec.get("captions"), bool):
        raise PlanRefused("the part's plan has a bad quality or captions")
    size, picture = spec.get("size"), spec.get("picture")
    if not (isinstance(size, list) and len(size) == 2):
        raise PlanRefused("the part's plan has a bad size")
    for n in size:
        _number(n, "size", whole=True, low=2)
    if not isinstance(picture, str) or (picture and not _PICTURE.fullmatch(picture)):
        raise PlanRefused("the part's plan has a bad picture")
    segments = spec.get("segments")
    if not isinstance(segments, list) or not segments:
        raise PlanRefused("the part's plan has no segments")
    fields = {f.name: f.type for f in dataclasses.fields(planned.Layout)}
    for seg in segments:
        layout = seg.get("layout") if isinstance(seg, dict) else None
        if not isinstance(layout, dict) or set(layout) != set(fields):
            raise PlanRefused("the part's plan has a bad segment")
        for name, value in layout.items():
            _number(value, name, whole=fields[name] == "int", low=-1e9)
        if not isinstance(seg.get("framing"), str) or not _FRAMING.fullmatch(seg["framing"]):
            raise PlanRefused("the part's plan has a bad framing")
        steps = seg.get("subjects")
        if not isinstance(steps, list):
            raise PlanRefused("the part's plan has bad shots")
        for step in steps:
            if not (isinstance(step, list) and len(step) == 2):
                raise PlanRefused("the part's plan has bad shots")
            _number(step[0], "shot", whole=True)
            if step[1] is not None:
                _number(step[1], "subject", low=-1e9)
    pieces = spec.get("pieces")
    if not isinstance(pieces, list) or not pieces:
        raise PlanRefused("the part's plan has no parts")
    for piece in pieces:
        if not (isinstance(piece, list) and len(piece) == 3):
            raise PlanRefused("the part's plan has a bad part")
        for n in piece:
            _number(n, "part", whole=True)
    return spec


def rebuilt(spec: dict, source: Path, captions: Path | None, work: Path,
            ffmpeg: str = "ffmpeg") -> planned.Plan:  # fmt: skip
    """The plan ``spec`` says, built here on this machine's copies of its files, in libx264
    (the encoder every machine has, so that parts from any of them join)."""
    check_spec(spec)
    segments = [planned.Segment(planned.Layout(**seg["layout"]), "narration", seg["framing"],
                                tuple((int(f), c) for f, c in seg["subjects"]))
                for seg in spec["segments"]]  # fmt: skip
    plan = planned.build(
        source, segments, fps=spec["fps"], source_fps=spec["source_fps"],
        quality=spec["quality"], hardware=False, output=work / "unused.mp4",
        commands=Commands(ffmpeg, work=work),
        captions=str(captions) if spec["captions"] and captions else "", jobs=spec["jobs"],
        part_threads=spec["part_threads"], size=tuple(spec["size"]), picture=spec["picture"],
    )  # fmt: skip
    if [list(p) for p in plan.pieces] != spec["pieces"]:
        raise PlanRefused("the part's plan is cut otherwise here: another version of montavo")
    return plan


def make_part(spec: dict, index: int, source: Path, captions: Path | None, dest: Path,
              work: Path, ffmpeg: str = "ffmpeg", check: Callable[[], object] | None = None,
              timeout: float = 0) -> None:  # fmt: skip
    """Part ``index`` of the plan ``spec`` made from ``source`` (a file that passed the media
    check) into ``dest``."""
    plan = rebuilt(spec, source, captions, work, ffmpeg)
    if not 0 <= index < len(plan.pieces):
        raise PlanRefused(f"the plan has no part {index}")
    _, first, end = plan.pieces[index]
    run = plan.commands.part(plan.graphs["parts"][index], plan.encoder, plan.part_threads, dest,
                             timescale(plan.fps))  # fmt: skip
    _engine.render(run.write(), (end - first) / plan.fps, timeout=timeout, check=check)


def segment_of(spec: dict, index: int) -> int:
    """The segment (from 1) part ``index`` is of."""
    return int(spec["pieces"][index][0]) + 1
