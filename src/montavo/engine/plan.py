"""The render as one typed value, built once: each segment's layout (from the engine's exact
arithmetic), its framing, the sound's level, and every ffmpeg run as argv plus graph. The
loudness search and the hardware encoder's fallback change only the runs that depend on them;
nothing is laid out or planned again."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from .. import _engine
from .commands import Commands, GraphValue, Run, timescale

SubjectSteps = tuple[tuple[int, float | None], ...]  # (a shot's first frame, its subject's place)


@dataclass(frozen=True)
class Layout:
    """One segment laid out: from ``start`` in the source, ``take`` seconds read and the last
    frame held ``hold`` more, ``frames`` source frames in all (``total`` seconds) played at
    ``speed``; in the result from ``out_start`` for ``out_frames`` frames."""

    start: float
    length: float  # end - start
    narration: float  # the narration's measured length
    take: float
    hold: float
    total: float
    frames: int
    speed: float
    out_start: float
    out_frames: int

    @property
    def overflows(self) -> bool:
        return self.narration > self.length + 1e-3


def lay_out(stretches: Sequence[tuple[float, float, float, float]], overflow: str,
            source_duration: float, source_fps: float, fps: float) -> list[Layout]:  # fmt: skip
    """Each (start, end, narration, speed) laid out under the overflow rule, on one frame grid
    for the whole recap."""
    return [Layout(*t) for t in _engine.lay_out(stretches, overflow, source_duration, source_fps,
                                                fps)]  # fmt: skip


@dataclass(frozen=True)
class Segment:
    layout: Layout
    audio: str  # the narration's file
    framing: str  # as the options take it: centre, blur, x=F or auto
    subjects: SubjectSteps = ()  # auto: where the window is, shot by shot


@dataclass(frozen=True)
class Level:
    """The sound's loudness: a target, the ceiling for true peaks, and once found, the gain
    (dB) and whether a limiter holds the peaks; ``peak`` measures the true peak too."""

    target: float
    true_peak: float = -1.0
    gain: float | None = None
    limit: bool = False
    peak: bool = True

    def chain(self, meter: bool = False) -> str:
        return _engine.level_chain(self, meter)


@dataclass
class Plan:
    """What the render does, as runs. ``jobs`` > 1: the pictures in parts, that many at once."""

    segments: list[Segment]
    duration: float  # the result's length in seconds
    fps: float
    quality: str
    hardware: bool
    output: Path  # the result, under its temporary name
    commands: Commands
    graphs: dict  # the engine's graphs: main, mix and parts
    jobs: int = 1
    part_threads: int = 1
    premix: Path | None = None  # with a loudness target: the mix made once, before its level
    level: Level | None = None  # the target until found, then the level found
    parts_dir: Path | None = None
    # In parts: each part's (segment index, first frame, end frame), in the recap's order.
    pieces: list[tuple[int, int, int]] = dataclasses.field(default_factory=list)
    # What the plan was built from, for a maker of its parts elsewhere to build the same.
    settings: dict = dataclasses.field(default_factory=dict)

    @property
    def encoder(self) -> tuple[str, list[str]]:
        return _engine.encoder(self.quality, self.hardware)

    @property
    def sound_file(self) -> Path:
        assert self.parts_dir is not None
        return self.parts_dir / "sound.m4a"

    def premix_run(self) -> Run:
        assert self.premix is not None
        return self.commands.premix(self.graphs["mix"], self.premix)

    def measure_run(self, level: Level) -> Run:
        assert self.premix is not None
        return self.commands.measure(self.premix, level.chain(meter=True))

    def main_run(self) -> Run:
        """The one pass, at the level found and with the encoder chosen."""
        ticks = timescale(self.fps)
        if self.premix is None:
            return self.commands.main(self.graphs["main"], self.encoder, self.output,
                                      ticks=ticks)  # fmt: skip
        return self.commands.main(self.graphs["main"], self.encoder, self.output, self.premix,
                                  _level_text(self.level), ticks)  # fmt: skip

    def sound_run(self) -> Run:
        if self.premix is None:
            return self.commands.sound(self.sound_file, mix=self.graphs["mix"])
        return self.commands.sound(self.sound_file, premix=self.premix,
                                   level=_level_text(self.level))  # fmt: skip

    def part_runs(self) -> list[Run]:
        ticks = timescale(self.fps)
        return [self.commands.part(g, self.encoder, self.part_threads, f, ticks)
                for g, f in zip(self.graphs["parts"], self.part_files, strict=True)]  # fmt: skip

    @property
    def part_files(self) -> list[Path]:
        """A segment's part by its number; one of several parts of it, by its number too."""
        assert self.parts_dir is not None
        cut = {k for k, first, _ in self.pieces if first > 0}
        files, of = [], {}
        for k, _, _ in self.pieces:
            of[k] = of.get(k, 0) + 1
            name = f"chunk-{k + 1:04d}" + (f"-{of[k]}" if k in cut else "")
            files.append(self.parts_dir / f"{name}.mp4")
        return files

    def concat_list(self) -> str:
        """The parts in order, each for exactly its frames."""
        lines = ["ffconcat version 1.0"]
        for (_, first, end), file in zip(self.pieces, self.part_files, strict=True):
            lines += [
                f"file '{_concat_quoted(file)}'",
                f"duration {_engine.seconds_text((end - first) / self.fps)}",
            ]
        return "\n".join(lines) + "\n"

    def join_run(self) -> Run:
        assert self.parts_dir is not None
        return self.commands.join(self.parts_dir / "chunks.txt", self.sound_file, self.output)

    def in_software(self) -> Plan:
        """The same plan on libx264: the hardware encoder failed."""
        return dataclasses.replace(self, hardware=False)

    def summary(self) -> dict:
        """The plan as plain data, for --keep-work."""
        runs = [self.main_run()] if self.jobs == 1 else [*self.part_runs(), self.join_run()]
        return {"duration": self.duration, "encoder": self.encoder[0], "jobs": self.jobs,
                "segments": [dataclasses.asdict(s) for s in self.segments],
                "level": dataclasses.asdict(self.level) if self.level else None,
                "runs": [{"argv": r.argv, "graph": r.graph} for r in runs]}  # fmt: skip


def _level_text(level: Level | None) -> str:
    # No level found (a silent mix): as it is.
    return _engine.level_chain(level if level and level.gain is not None else None, False)


def _concat_quoted(path: Path) -> str:
    # The concat demuxer's quoting: a quote ends the quoted text, is escaped, and starts again.
    return str(path).replace("'", "'\\''")


# A part of a segment no shorter than this (seconds of the result): each part pays an ffmpeg's
# start, its encoder's first keyframe and the decoding of its stretch from the start. Measured:
# 6 segments of 3.3 s each cut in three (1 s parts) took 1.35x the CPU of whole segments.
SHORTEST_PART = 3.0


def most_parts(layouts: Sequence[Layout], fps: float) -> int:
    """How many parts the segments can be cut into, none shorter than ``SHORTEST_PART``."""
    shortest = max(1, math.ceil(SHORTEST_PART * fps))
    return sum(max(1, layout.out_frames // shortest) for layout in layouts)


def cut(layouts: Sequence[Layout], jobs: int, fps: float) -> list[tuple[int, int, int]]:
    """Each segment as parts of at most about one job's share of the recap (and no shorter
    than ``SHORTEST_PART`` for that), equal within the segment: a recap of few long segments
    keeps ``jobs`` at work. Each part as (segment index, first frame, end frame)."""
    total = sum(layout.out_frames for layout in layouts)
    longest = max(math.ceil(total / max(1, jobs)), math.ceil(SHORTEST_PART * fps), 1)
    pieces = []
    for k, layout in enumerate(layouts):
        n = min(math.ceil(layout.out_frames / longest), most_parts([layout], fps))
        frames = layout.out_frames
        pieces += [(k, frames * j // n, frames * (j + 1) // n) for j in range(n)]
    return pieces


def build(source: Path, segments: list[Segment], *, fps: float, source_fps: float,
          quality: str, hardware: bool, output: Path, commands: Commands, captions: str = "",
          music: str = "", music_db: float = -18.0, source_audio: float | None = None,
          loudness: float | None = None, jobs: int = 1, part_threads: int = 1,
          size: tuple[int, int] = (1080, 1920), picture: str = "") -> Plan:  # fmt: skip
    """The plan of a render, its graphs made once."""
    work = commands.work
    pieces = cut([s.layout for s in segments], jobs, fps) if jobs > 1 else []
    graphs: dict = _engine.render_graphs(
        str(source), segments, fps=fps, source_fps=source_fps, captions=captions, music=music,
        music_db=music_db, source_audio=source_audio, sound=loudness is None,
        part_threads=part_threads if jobs > 1 else 0, width=size[0], height=size[1],
        picture=picture, pieces=pieces if jobs > 1 else None,
    )  # fmt: skip
    graphs = {k: _graph(v) if k in ("main", "mix") else v for k, v in graphs.items()}
    if graphs["parts"] is not None:
        graphs["parts"] = [_graph(g) for g in graphs["parts"]]
    settings = {"source": str(source), "fps": fps, "source_fps": source_fps, "quality": quality,
                "captions": captions, "jobs": jobs, "part_threads": part_threads,
                "size": list(size), "picture": picture}  # fmt: skip
    return Plan(segments, graphs.pop("duration"), fps, quality, hardware, output, commands,
                graphs, jobs, part_threads, work / "premix.wav" if loudness is not None else None,
                Level(loudness) if loudness is not None else None,
                work / "chunks" if jobs > 1 else None, pieces, settings)  # fmt: skip


def _graph(value: tuple) -> GraphValue:
    inputs, text = value
    return [(list(options), file) for options, file in inputs], text
