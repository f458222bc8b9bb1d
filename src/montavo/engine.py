"""``montavo.recap()``: the recap engine's typed surface.

A recap runs in stages that each read top to bottom: check (everything that can be known before
work starts: the segments, the options, the output folder, the programs, the voices), fetch and
probe (the source, refused before any narration is asked for when it is not a video that holds
every stretch), narrate (every narration spoken at once and measured), plan (every cut, cue,
graph and path, as one value), render (one ffmpeg run under a temporary name) and publish (the
result's files appear together, and a run owns the names ``FINAL_RECAP.*``).
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import logging
import math
import os
import re
import secrets
import shutil
import tempfile
import threading
import time
import urllib.parse
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal, TypedDict, Unpack

from . import _engine, ytdlp
from .errors import DownloadError, InputError, RenderError, SpeechError
from .options import RecapKeywords, RecapOptions

log = logging.getLogger("montavo")

FINAL_NAME = "FINAL_RECAP.mp4"
# Every name a run may write beside the video; a run owns them all.
PUBLISHED = tuple(f"FINAL_RECAP.{ext}" for ext in ("mp4", "jpg", "srt", "vtt"))
SPEED_MIN, SPEED_MAX = _engine.SPEED_MIN, _engine.SPEED_MAX
MAX_FPS = 60.0
PLAUSIBLE_FPS = 240.0  # above it, a "frame rate" is a time base

Stage = Literal["fetch", "narrate", "render", "done"]


class Progress(TypedDict, total=False):
    """One progress record. ``stage`` is always there; the rest where it applies."""

    stage: Stage
    segment: int  # 1-based, narrate
    segments: int
    fraction: float  # 0..1 of the stage (fetch, render)
    seconds_left: float | None  # render: estimated from its pace so far
    message: str  # what the stage is doing: the URL fetched, the encoder, the result's path
    warning: str  # something the creator should know, such as a narration that overflows
    duration: float  # render: the result's planned length in seconds


ProgressCallback = Callable[[Progress], None]


def recap(
    source: str | os.PathLike[str],
    segments: str | os.PathLike[str] | Sequence[dict[str, Any]],
    *,
    out: str | os.PathLike[str] = ".",
    on_progress: ProgressCallback | None = None,
    speech_key: str | None = None,
    options: RecapOptions | None = None,
    **keywords: Unpack[RecapKeywords],
) -> Path:
    """Makes a vertical recap of ``source`` narrated by ``segments`` and returns the path of
    ``FINAL_RECAP.mp4`` in ``out``.

    ``source``: a local file, a ``file://`` URL, an ``http(s)`` URL of a media file, or a web
    video page (with the ``youtube`` extra). ``segments``: the segments file's path, or the list.
    The options (``montavo.options.RecapOptions``, whose fields say what each does) are given
    as keywords, as ``options``, or both (the keywords then change those ``options``). Without
    ``speech_api`` the bundled offline voice speaks; ``speech_key`` is a hosted service's key.

    Raises an ``InputError`` (with the segment's number where one is at fault) before any work
    for inputs it refuses, and ``DownloadError``, ``SpeechError`` or ``RenderError`` for work
    that failed. A failure never leaves a partial file under the final name.
    """
    opts = dataclasses.replace(options or RecapOptions(), **keywords)
    run = _Run.check(source, segments, out, opts, _Reporter(on_progress), speech_key)
    with contextlib.ExitStack() as stack:
        run.start(stack)
        video = run.fetch_and_probe()
        narration = run.narrate()
        plan = run.plan(video, narration)
        cover = run.start_cover(plan)
        run.render(plan)
        final = run.publish(plan, cover)
    run.report({"stage": "done", "message": str(final), "fraction": 1.0})
    return final


@dataclass
class Checked:
    """What the options' checks that need the machine found: the music file and the cover's
    time, ready for the render."""

    music: Path | None
    cover_at: float | None


def check_options(opts: RecapOptions) -> Checked:
    """The checks of a recap's options that look at the machine: the programs, the captions
    font and the music file. The values themselves were checked when ``opts`` was made."""
    from . import captions as cap

    for program in (opts.ffmpeg, opts.ffprobe):
        if shutil.which(program) is None:
            raise InputError(f"not found on PATH: {program} (on Debian: apt-get install ffmpeg)")
    if opts.captions is not None:
        cap.check_font(opts.captions_font)
    music = _check_music(opts.music, opts.ffprobe) if opts.music is not None else None
    return Checked(music, opts.cover_at)


@dataclass
class _Probed:
    video: Path
    duration: float
    fps: float  # the result's
    source_fps: float
    width: int
    height: int


def probed(video: Path, info: dict[str, Any]) -> _Probed:
    """A source that passed ``probe`` as the engine renders it."""
    source_fps = info["fps"] or 30.0
    return _Probed(video, info["duration"], min(source_fps, MAX_FPS), source_fps, info["width"],
                   info["height"])  # fmt: skip


@dataclass
class _Narration:
    audio: list[Path]
    lengths: list[float]
    words: list[WordStarts | None]  # each narration's word starts, where known


@dataclass
class _Plan:
    argv_for: Callable[[bool], dict]  # the render's plan, with or without the hardware encoder
    plan: dict
    cues: list
    hardware: bool
    jobs: int = 1  # segments' pictures rendered at once
    # In parts: the sound's command, once its loudness is measured (None: the plan's own).
    sound: Callable[[], list[str]] | None = None


@dataclass
class _Run:
    """One recap's state as it goes through its stages."""

    source: str | os.PathLike[str]
    opts: RecapOptions
    report: _Reporter
    speech_key: str | None
    segments: list[dict]  # as given
    checked: list[dict]  # as the engine reads them: times in seconds, a segment's own options
    out_dir: Path
    where: _Source
    found: Checked
    work: Path = Path()
    token: str = field(default_factory=lambda: secrets.token_hex(4))
    speech_api: str | None = None
    hardware_ready: Future | None = None
    probed: _Probed | None = None
    stack: contextlib.ExitStack | None = None
    # --framing auto: each analysed segment's stretch (start, seconds read) and its shots.
    subjects: dict[int, tuple[float, float, list]] = field(default_factory=dict)

    @classmethod
    def check(cls, source: str | os.PathLike[str], segments: Any, out: Any, opts: RecapOptions,
              report: _Reporter, speech_key: str | None) -> _Run:  # fmt: skip
        """Everything that can be refused before any work."""
        from .services.speech import MAX_TEXT

        found = check_options(opts)
        segment_list = load_segments(segments)
        checked = _engine.check_segments(segment_list)
        for n, seg in enumerate(segment_list, 1):
            if len(seg["voiceover"]) > MAX_TEXT:
                raise InputError(f"the narration is {len(seg['voiceover'])} characters long; "
                                 f"a speech request takes at most {MAX_TEXT}", n)  # fmt: skip
        return cls(source, opts, report, speech_key, segment_list, checked,
                   check_output_dir(out), classify_source(source), found)  # fmt: skip

    @property
    def voices(self) -> list[str]:
        return [seg.get("voice", self.opts.voice) for seg in self.checked]

    def start(self, stack: contextlib.ExitStack) -> None:
        """The speech service, the hardware probe and the working folder."""
        self.stack = stack
        self.speech_api = self.opts.speech_api
        if self.speech_api is None:
            _check_bundled_voices(self.voices, self.checked)
        if self.opts.hardware:
            # Found out while the narration is spoken, not after.
            probe_pool = ThreadPoolExecutor(max_workers=1)
            stack.callback(probe_pool.shutdown)
            self.hardware_ready = probe_pool.submit(hardware_encoder, self.opts.ffmpeg)
        self.work = Path(tempfile.mkdtemp(prefix="montavo-work-"))
        if self.opts.keep_work:
            log.info("working files are kept in %s", self.work)
        else:
            stack.callback(shutil.rmtree, self.work, ignore_errors=True)

    def fetch_and_probe(self) -> _Probed:
        """The source at hand and read, refused unless it holds every stretch."""
        opts = self.opts
        site = opts.download_site or opts.download_api
        video = fetch(self.where, self.work, self.report, opts.download_api, site)
        info = probe(video, opts.ffprobe)
        if not info["has_video"]:
            raise InputError(f"the source has no video stream: {self.source}")
        if opts.source_audio is not None and not info["has_audio"]:
            raise InputError(f"--source-audio: the source has no sound: {self.source}")
        self.probed = probed(video, info)
        fps = self.probed.fps
        stretches = [(seg["start"], seg["end"]) for seg in self.checked]
        _engine.check_within(stretches, info["duration"], 1.0 / fps)
        at = self.found.cover_at
        if at is not None and at >= info["duration"]:
            raise InputError(f"the cover's time ({at:g} s) is past the end of the video")
        return self.probed

    def narrate(self) -> _Narration:
        """Every narration spoken and measured, with when each word is spoken: from the bundled
        voice itself, from a service that says, or else found by aligning the audio with the
        text (only when there are captions to time)."""
        opts = self.opts
        self.out_dir.mkdir(parents=True, exist_ok=True)
        texts = [seg["voiceover"] for seg in self.segments]
        if self.speech_api is None:
            return _Narration(*speak_here(texts, self.voices, self.work, self.report))
        audio = narrate(
            texts,
            voices=self.voices,
            api=self.speech_api,
            protocol=opts.speech_protocol,
            key=self.speech_key,
            work=self.work,
            cache_dir=opts.cache_dir,
            use_cache=opts.use_cache,
            max_parallel=opts.max_parallel,
            report=self.report,
            own_voice=["voice" in seg for seg in self.checked],
        )
        from .narration import words_of

        lengths = _measure(audio, opts.ffprobe)
        words = [words_of(a) for a in audio]
        if opts.captions is not None:
            words = _aligned(audio, texts, self.voices, words, opts.ffmpeg)
        return _Narration(audio, lengths, words)

    def plan(self, video: _Probed, narration: _Narration) -> _Plan:
        """The render laid out: cuts, holds, captions and the mix at its measured loudness."""
        from . import captions as cap

        assert self.stack is not None
        opts = self.opts
        use_hardware = self.hardware_ready is not None and self.hardware_ready.result()[0]
        partial = self.out_dir / f".{FINAL_NAME}.{self.token}.part"
        self.stack.callback(_remove, partial)
        laid = [
            {**seg, "audio": str(a), "narration": length}
            for seg, a, length in zip(self.checked, narration.audio, narration.lengths, strict=True)
        ]
        music = self.found.music
        settings: dict[str, Any] = dict(
            speed=opts.speed, overflow=opts.overflow, fps=video.fps, source_fps=video.source_fps,
            source_duration=video.duration, quality=opts.quality, output=str(partial),
            ffmpeg=opts.ffmpeg, framing=opts.framing, music=str(music or ""),
            music_db=opts.music_volume, source_audio=opts.source_audio,
        )  # fmt: skip
        source = str(video.video)
        first = _engine.plan_render(source, laid, hardware=use_hardware, **settings)
        for n, seg in enumerate(first["segments"], 1):
            if seg["narration"] > seg["length"] + 1e-3:
                self.report.warn(_overflow_text(n, seg, opts.overflow))
        auto = [
            i for i, seg in enumerate(self.checked) if seg.get("framing", opts.framing) == "auto"
        ]
        if auto:
            # Read as the render reads them: from the start, as far as the picture goes on.
            reads = [(self.checked[i]["start"], first["segments"][i]["take"]) for i in auto]
            found = find_subjects(video, reads, self.work, opts.ffmpeg)
            for i, read, shots in zip(auto, reads, found, strict=True):
                laid[i]["subjects"] = [(frame, centre) for frame, centre, _ in shots]
                self.subjects[i] = (*read, shots)

        cues: list[cap.Cue] = []
        if opts.captions is not None:
            shown = [seg.get("caption", s["voiceover"])
                     for seg, s in zip(self.checked, self.segments, strict=True)]  # fmt: skip
            # The voice's times fit a caption only when it shows what was said.
            said = [s["voiceover"] for s in self.segments]
            starts = [w if a == b else None
                      for w, a, b in zip(narration.words, shown, said, strict=True)]  # fmt: skip
            cues = _cues(first, shown, video.fps, starts)
            settings["captions"] = str(self.work / "captions.ass")
            cues = cap.write_burned(cues, self.work / "captions.ass", opts.captions,
                                    opts.captions_position, opts.captions_font,
                                    cap.SafeArea.parse(opts.safe_area))  # fmt: skip

        def planned(**changes: Any) -> dict:
            plan = _engine.plan_render(source, laid, **(settings | changes))
            # By file: a long graph never meets the limit on one argument's length.
            for key in ("argv", "measure_argv"):
                plan[key] = _graph_by_file(plan[key], self.work / f"{key}-graph.txt")
            return plan

        jobs, threads = picture_jobs(opts.render_jobs, len(self.checked), use_hardware)
        if jobs > 1:
            settings |= {"chunk_dir": str(self.work / "chunks"), "chunk_threads": threads}

        sound: Callable[[], list[str]] | None = None
        if opts.loudness is not None:
            target = opts.loudness
            # The mix made once, then measured at each gain tried: not mixed again each time.
            settings["premix"] = str(self.work / "premix.wav")

            def with_level(level: dict) -> dict:
                return planned(loudness=level)

            def measured(report: Any) -> dict | None:
                premixed = planned()
                _engine.render(premixed["premix_argv"], premixed["duration"])
                return _measure_loudness(with_level, target, report)

            if jobs > 1:
                # Measured beside the pictures, which do not depend on it: the sound's part.
                def sound() -> list[str]:
                    told = _Told()
                    level = measured(told)
                    self.report.told(told.warnings)
                    return with_level(level)["chunked"]["sound_argv"] if level else []

            else:
                settings["loudness"] = measured(self.report)

        def plan_for(hw: bool) -> dict:
            return planned(hardware=hw)

        plan = plan_for(use_hardware)
        if opts.keep_work:
            (self.work / "render.json").write_text(json.dumps(plan, indent=1), encoding="utf-8")
        return _Plan(plan_for, plan, cues, use_hardware, jobs, sound)

    def render(self, plan: _Plan) -> None:
        """The render: in chunks at once where the machine has the cores for it, else in one
        pass, on libx264 again when the hardware encoder fails."""
        if plan.jobs > 1:
            render_in_chunks(plan.plan, plan.jobs, self.report, plan.sound)
            self.report.tell()
            return
        try:
            render(plan.plan, self.report)
        except RenderError as exc:
            if not plan.hardware:
                raise
            log.debug("the hardware render failed (%s); rendering with libx264", exc)
            plan.plan = plan.argv_for(False)
            plan.hardware = False
            render(plan.plan, self.report)

    def start_cover(self, plan: _Plan) -> Future | None:
        """The cover, made beside the render rather than after it."""
        assert self.stack is not None and self.probed is not None
        opts, video = self.opts, self.probed
        if not opts.cover:
            return None
        first = plan.cues[0] if plan.cues else None
        at = self.found.cover_at
        at = at if at is not None else self.checked[0]["start"]
        centre = self._subject_at(at) if opts.framing == "auto" else None
        pool = ThreadPoolExecutor(max_workers=1)
        self.stack.callback(pool.shutdown)
        return pool.submit(_cover, video.video, at, self.work / "cover.jpg", self.work,
                           opts.framing, first, opts.captions, opts.captions_position,
                           opts.captions_font, opts.ffmpeg, centre,
                           safe_area=opts.safe_area)  # fmt: skip

    def publish(self, plan: _Plan, cover: Future | None) -> Path:
        """The side files made complete under temporary names, then every file given its
        final name, the video last; then the earlier run's side files this run did not write
        are removed, so the folder holds one recap's files."""
        assert self.stack is not None
        opts, out_dir, token = self.opts, self.out_dir, self.token
        final = out_dir / FINAL_NAME
        made: list[tuple[Path, Path]] = []

        def part(ext: str) -> Path:
            path = out_dir / f".{token}.{ext}.part"
            self.stack.callback(_remove, path)  # type: ignore[union-attr]
            made.append((path, final.with_suffix(f".{ext}")))
            return path

        if opts.captions is not None:
            from . import captions as cap

            cap.write_text_files(plan.cues, part("srt"), part("vtt"))
        if cover is not None:
            cover.result()
            shutil.copyfile(self.work / "cover.jpg", part("jpg"))
        for path, name in made:
            os.replace(path, name)
        os.replace(out_dir / f".{FINAL_NAME}.{token}.part", final)
        written = {name.name for _, name in made} | {FINAL_NAME}
        for name in PUBLISHED:
            if name not in written:
                _remove(out_dir / name)
        return final

    def _subject_at(self, at: float) -> float | None:
        """The cover's subject: the render's own where a segment analysed for it shows that
        moment, else the shot around it."""
        assert self.probed is not None
        for start, read, shots in self.subjects.values():
            if start <= at < start + read:
                return _shot_at(shots, at - start, self.probed.source_fps)
        return subject_at(self.probed, at, self.work, self.opts.ffmpeg)


def _graph_by_file(argv: list[str], path: Path) -> list[str]:
    """``argv`` with its filter graph read from ``path`` instead of the command line."""
    i = argv.index("-filter_complex")
    path.write_text(argv[i + 1], encoding="utf-8")
    return [*argv[:i], "-filter_complex_script", str(path), *argv[i + 2 :]]


def _check_music(music: str | os.PathLike[str], ffprobe: str) -> Path:
    path = Path(music).expanduser()
    if not path.is_file():
        raise InputError(f"no such music file: {music}")
    info = probe(path, ffprobe, audio=True, what="the music file")
    if not info["has_audio"]:
        raise InputError(f"the music file holds no sound: {music}")
    return path.resolve()


def _cues(plan: dict, texts: Sequence[str], fps: float,
          starts: Sequence[Sequence[tuple[int, float]] | None]) -> list:  # fmt: skip
    """Each segment's phrases, its words timed by the voice's own word starts where known."""
    from .captions import cues_from

    cues = []
    for seg, text, voiced in zip(plan["segments"], texts, starts, strict=True):
        begin = seg["out_start"]
        spoken = min(seg["narration"], seg["total"]) / seg["speed"]
        limit = begin + seg["out_frames"] / fps
        cues += cues_from(_engine.caption_cues(text, begin, spoken, limit, starts=voiced,
                                               scale=1 / seg["speed"]))  # fmt: skip
    return cues


# The most the limiter may take off the loudest peaks: about the depth of the ducking, past
# which what lies under the voice would come up to it.
_MOST_LIMITING = 15.0
# Measurements of the limited sound at most: the search needs three or four.
_LIMITED_TRIES = 6


def _measure_loudness(
    plan_with: Callable[[dict], dict], target: float, report: _Reporter
) -> dict | None:
    """The gain that brings the mix to ``target`` LUFS, found by rendering the sound alone (the
    picture is not touched) and measuring it with ffmpeg's EBU R128 meter. Where the true peaks
    leave room, the gain alone does it. Otherwise a limiter holds them under -1 dBTP and the
    gain is searched for by measuring the limited sound again: what the limiter takes grows
    with the gain, and the meter's gate lets in quieter parts as they come up, so no single
    correction hits. A target out of reach even with the most limiting allowed is said, with
    the level reached."""
    report({"stage": "render", "fraction": 0.0, "message": "measuring loudness"})
    ceiling = -1.0
    level = {"target": target, "true_peak": ceiling}
    loudness, peak = _loudness_of(plan_with(level))
    if not math.isfinite(loudness) or loudness < -70:
        return None  # silence: nothing to bring up
    gain = target - loudness
    headroom = ceiling - peak
    if gain <= headroom:
        return level | {"gain": gain, "limit": False}

    def limited(g: float) -> float:
        # The loudness alone: the limiter holds the peaks, and the true peak costs the most.
        found, _ = _loudness_of(
            plan_with(level | {"gain": g, "limit": True, "peak": False}), peak=False
        )
        return found

    top = headroom + _MOST_LIMITING
    # Below the target: where the limiter starts (as gain alone would have it), then each gain
    # measured short of it; above: the first gain measured past it.
    below, above = (headroom, loudness + headroom), None
    last = below
    g = min(gain, top)
    best: tuple[float, float] | None = None
    for _ in range(_LIMITED_TRIES):
        found = limited(g)
        if best is None or abs(found - target) < abs(best[1] - target):
            best = (g, found)
        if abs(found - target) <= 0.1:
            break
        if found < target:
            if g >= top:
                break
            last, below = below, (g, found)
        else:
            above = (g, found)
        if above is None:
            # On from the last two below it, as the loudness rose between them.
            slope = (below[1] - last[1]) / (below[0] - last[0]) if below[0] > last[0] else 1.0
            g = min(top, below[0] + (target - below[1]) / min(1.0, max(0.1, slope)))
        else:
            if above[0] - below[0] < 0.05:
                break  # a step of the gate: no gain between them lands nearer
            share = (target - below[1]) / (above[1] - below[1])
            g = below[0] + min(0.9, max(0.1, share)) * (above[0] - below[0])
    assert best is not None
    gain, reached = best
    if abs(reached - target) > 0.5:
        if reached < target and gain >= top:
            report.warn(
                f"loudness: {target:g} LUFS is out of reach under the {ceiling:g} dBTP ceiling; "
                f"the recap is at {reached:.1f} LUFS, {target - reached:.1f} LU under it"
            )
        else:
            report.warn(
                f"loudness: the nearest to {target:g} LUFS is {reached:.1f} LUFS, "
                f"{abs(target - reached):.1f} LU from it"
            )
    return level | {"gain": gain, "limit": True}


def _loudness_of(plan: dict, peak: bool = True) -> tuple[float, float]:
    status, _, err, _ = _engine.run(plan["measure_argv"], timeout=600)
    if status != 0:
        raise RenderError(f"ffmpeg could not measure the loudness: {err.strip()[-300:]}")
    # The meter's summary comes last: its integrated loudness, then its true peak.
    found = re.findall(r"^\s*I:\s*(-?[\d.]+|-inf) LUFS", err, re.M)
    peaks = re.findall(r"^\s*Peak:\s*(-?[\d.]+|-inf) dBFS", err, re.M)
    if not found or (peak and not peaks):
        raise RenderError("ffmpeg's loudness meter gave no summary")
    return float(found[-1]), float(peaks[-1]) if peaks else math.nan


def _cover(video: Path, at: float, dest: Path, work: Path, framing: str, cue: Any,
           style: str | None, position: str, font: str, ffmpeg: str,
           centre: float | None = None, *, safe_area: str = "") -> None:  # fmt: skip
    from . import captions as cap

    text_file = None
    if cue is not None and style is not None:
        text_file = work / "cover.ass"
        safe = cap.SafeArea.parse(safe_area) if safe_area else cap.DEFAULT_SAFE_AREA
        cap.write_cover(cue, text_file, style, position, font, safe)  # type: ignore[arg-type]
    graph = _engine.frame_graph(framing, str(text_file) if text_file else "", centre)
    status, _, err, _ = _engine.run(
        [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
         "-protocol_whitelist", "file", "-format_whitelist", _engine.INPUT_FORMATS,
         "-ss", f"{at:.6f}", "-i", str(video),
         "-frames:v", "1", "-filter_complex", graph, "-map", "[vout]", "-q:v", "3",
         "-f", "image2", "-c:v", "mjpeg", str(dest)], timeout=120,
    )  # fmt: skip
    if status != 0:
        raise RenderError(f"ffmpeg could not make the cover: {err.strip()[-300:]}")


# --framing auto

ANALYSES_AT_ONCE = 4
AROUND = 2.0  # seconds either side of a still's moment that its shot is looked for in


def find_subjects(
    video: _Probed, reads: Sequence[tuple[float, float]], work: Path, ffmpeg: str = "ffmpeg"
) -> list[list[tuple[int, float | None, str]]]:
    """The shots of each stretch ``(start, seconds)`` of the probed source, each as (its first
    frame in the stretch, its subject's centre across the picture or None, what it is: "face",
    "motion" or "none"). One ffmpeg run a stretch decodes it small and gray and finds its cuts;
    the engine finds the subjects in its samples."""

    if video.width <= 0 or video.height <= 0:
        return [[] for _ in reads]  # no picture to look at: the centre

    def one(index: int, start: float, length: float) -> list[tuple[int, float | None, str]]:
        cuts = work / f"cuts-{index}.txt"
        run = _engine.subject_run(ffmpeg, str(video.video), start, length, video.source_fps,
                                  video.width, video.height, str(cuts))  # fmt: skip
        status, frames, err, timed_out = _engine.run(run["argv"], timeout=600)
        if status != 0 or timed_out:
            why = "it took longer than 600 s" if timed_out else err.strip()[-300:]
            raise RenderError(f"ffmpeg could not analyse the picture from {start:g} s: {why}")
        text = cuts.read_text(encoding="utf-8") if cuts.exists() else ""
        cuts.unlink(missing_ok=True)
        return _engine.subject_shots(frames, text, run["sampling"])

    with ThreadPoolExecutor(max_workers=max(1, min(ANALYSES_AT_ONCE, len(reads)))) as pool:
        done = [pool.submit(one, i, start, length) for i, (start, length) in enumerate(reads)]
        return [d.result() for d in done]


def _shot_at(shots: Sequence[tuple[int, float | None, str]], offset: float,
             fps: float) -> float | None:  # fmt: skip
    # The first frame at or after the moment, as input seeking gives it.
    frame = math.ceil(offset * fps - 1e-6)
    centre = None
    for first, subject, _ in shots:
        if first <= frame:
            centre = subject
    return centre


def subject_at(video: _Probed, at: float, work: Path, ffmpeg: str = "ffmpeg") -> float | None:
    """Where ``--framing auto`` centres the window at ``at``: the subject of the shot that holds
    it, looked for within ``AROUND`` seconds either side."""
    start = max(0.0, at - AROUND)
    end = min(video.duration, at + AROUND) if video.duration > 0 else at + AROUND
    if end <= at:
        end = at + 1.0 / video.source_fps
    shots = find_subjects(video, [(start, end - start)], work, ffmpeg)[0]
    return _shot_at(shots, at - start, video.source_fps)


# Checks made before any work


# As many stretches as one render is planned for; a larger recap is a job for several.
MAX_SEGMENTS = 1000


def load_segments(segments: str | os.PathLike[str] | Sequence[dict[str, Any]]) -> list:
    """The segments list, from a file (UTF-8, with or without a byte order mark) or as given,
    at most ``MAX_SEGMENTS`` of them."""
    if not isinstance(segments, (str, os.PathLike)):
        if isinstance(segments, (bytes, dict)):
            raise InputError("the segments must be a list, or the path of a segments file")
        return check_count(list(segments))
    path = os.fspath(segments)
    try:
        raw = Path(path).read_bytes()
    except FileNotFoundError:
        raise InputError(f"segments file not found: {path}") from None
    except IsADirectoryError:
        raise InputError(f"segments file is a directory: {path}") from None
    except OSError as exc:
        raise InputError(f"cannot read the segments file {path}: {exc.strerror}") from None
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise InputError(
            f"segments file is not UTF-8 text: {path} (byte {exc.start} is not UTF-8)"
        ) from None
    try:
        loaded = json.loads(text)
    except json.JSONDecodeError as exc:
        raise InputError(
            f"segments file is not valid JSON: {path}: {exc.msg} at line {exc.lineno} "
            f"column {exc.colno}"
        ) from None
    except RecursionError:
        raise InputError(f"segments file nests too deeply: {path}") from None
    if not isinstance(loaded, list):
        kind = {dict: "an object", str: "a string"}.get(type(loaded), "a single value")
        raise InputError(f"segments file must hold a JSON array of segments, not {kind}: {path}")
    return check_count(loaded)


def check_count(segments: list) -> list:
    if len(segments) > MAX_SEGMENTS:
        raise InputError(
            f"there are {len(segments)} segments; a recap takes at most {MAX_SEGMENTS}"
        )
    return segments


def check_output_dir(out: str | os.PathLike[str]) -> Path:
    """The output folder: it may not exist yet, but nothing on its way may be a file."""
    path = Path(os.path.abspath(os.fspath(out)))
    if path.exists():
        if not path.is_dir():
            raise InputError(f"the output path is not a folder: {out}")
        if not os.access(path, os.W_OK | os.X_OK):
            raise InputError(f"the output folder is not writable: {out}")
        return path
    for parent in path.parents:
        if parent.exists():
            if not parent.is_dir():
                raise InputError(f"the output path lies under a file: {parent}")
            if not os.access(parent, os.W_OK | os.X_OK):
                raise InputError(f"cannot create the output folder under {parent}")
            break
    return path


WEB_VIDEO_SITES = ("youtube.com", "youtu.be", "youtube-nocookie.com", "vimeo.com",
                   "dailymotion.com", "twitch.tv", "tiktok.com")  # fmt: skip


class _Source:
    def __init__(self, kind: Literal["file", "http", "page", "s3"], where: str) -> None:
        self.kind = kind
        self.where = where


def classify_source(source: str | os.PathLike[str]) -> _Source:
    """Where the video comes from; a local file must exist now."""
    if isinstance(source, os.PathLike):
        return _local(os.fspath(source), str(source))
    if not isinstance(source, str) or not source:
        raise InputError("the source must be a path or a URL")
    parts = urllib.parse.urlsplit(source)
    if parts.scheme in ("http", "https"):
        if not parts.hostname:
            raise InputError(f"the URL names no host: {source}")
        host = parts.hostname.lower().rstrip(".")
        if any(host == s or host.endswith("." + s) for s in WEB_VIDEO_SITES):
            return _Source("page", source)
        return _Source("http", source)
    if parts.scheme.lower() == "s3":
        from .storage import check_object

        check_object(source)
        return _Source("s3", source)
    if parts.scheme == "file":
        if parts.netloc not in ("", "localhost"):
            raise InputError(f"file:// URLs must name a file on this machine: {source}")
        return _local(urllib.parse.unquote(parts.path), source)
    if len(parts.scheme) > 1:  # one letter: a drive, not a scheme
        raise InputError(f"unsupported source {parts.scheme}:// (use a file, http, https or s3)")
    return _local(source, source)


def _local(path: str, shown: str) -> _Source:
    p = Path(path).expanduser()
    if not p.exists():
        raise InputError(f"no such video file: {shown}")
    if not p.is_file():
        raise InputError(f"the source is not a file: {shown}")
    if not os.access(p, os.R_OK):
        raise InputError(f"the video file cannot be read: {shown}")
    return _Source("file", str(p.resolve()))


# Fetching


def fetch(
    source: _Source,
    work: Path,
    report: _Reporter,
    download_api: str | None,
    download_site: str | None,
) -> Path:
    if source.kind == "file":
        return Path(source.where)  # used where it is: no copy, no download job
    report({"stage": "fetch", "fraction": 0.0, "message": source.where})
    if source.kind == "s3":
        from .storage import fetch as fetch_object

        suffix = Path(urllib.parse.urlsplit(source.where).path).suffix
        suffix = suffix if re.fullmatch(r"\.[A-Za-z0-9]{1,8}", suffix) else ".mp4"
        got = fetch_object(source.where, work / f"source{suffix}")
        report.fetch(1.0)
        return got
    if download_api:
        return _fetch_through_service(source.where, work, report, download_api, download_site)
    if source.kind == "page":
        return _fetch_page(source.where, work, report)
    return _fetch_http(source.where, work, report)


def _stream_to(response: Any, dest: Path, report: _Reporter) -> Path:
    length = response.headers.get("Content-Length")
    total = int(length) if length and length.isdigit() else 0
    done = 0
    with open(dest, "wb") as f:
        for chunk in response.iter_content(1 << 16):
            f.write(chunk)
            done += len(chunk)
            if total:
                report.fetch(done / total)
    if total and done != total:
        raise DownloadError(f"the download was cut short: {done} of {total} bytes")
    report.fetch(1.0)
    return dest


def _fetch_http(url: str, work: Path, report: _Reporter) -> Path:
    import requests

    try:
        with requests.get(url, stream=True, timeout=30) as response:
            if response.status_code != 200:
                raise DownloadError(f"the server answered HTTP {response.status_code}: {url}")
            ctype = response.headers.get("Content-Type", "").split(";")[0].strip().lower()
            if ctype in ("text/html", "application/xhtml+xml"):
                response.close()
                return _fetch_page(url, work, report)
            suffix = Path(urllib.parse.urlsplit(url).path).suffix or ".mp4"
            return _stream_to(response, work / f"source{suffix}", report)
    except requests.RequestException as exc:
        raise DownloadError(f"cannot fetch the video: {_short(exc)}") from None


def _fetch_page(url: str, work: Path, report: _Reporter) -> Path:
    try:
        import yt_dlp  # type: ignore[import-untyped]
    except ImportError:
        raise InputError(
            f"{url} is a web page: videos of web pages need yt-dlp: pip install 'montavo[youtube]'"
        ) from None

    def hook(d: dict) -> None:
        if d.get("status") == "downloading":
            total = d.get("total_bytes") or d.get("total_bytes_estimate")
            if total:
                report.fetch(float(d.get("downloaded_bytes") or 0) / float(total))

    options = ytdlp.options(str(work / "source.%(ext)s"), hook, 30)
    try:
        with yt_dlp.YoutubeDL(options) as ydl:
            ydl.extract_info(url, download=True)
    except yt_dlp.utils.DownloadError as exc:
        raise DownloadError(f"yt-dlp could not fetch the video: {ytdlp.message(exc)}") from None
    made = sorted(p for p in work.glob("source.*") if not p.name.endswith(".part"))
    if not made:
        raise DownloadError("yt-dlp wrote no video file")
    report.fetch(1.0)
    return made[0]


def _fetch_through_service(
    url: str, work: Path, report: _Reporter, api: str, site: str | None
) -> Path:
    """The download service's protocol: a job, its progress answers, then the file."""
    import requests

    site = site or api
    headers = {"accept": "*/*", "origin": site, "referer": site + "/"}
    job_url = f"{api}/ajax/download.php?format=1080&url={urllib.parse.quote(url, safe='')}"
    try:
        answer = requests.get(job_url, headers=headers, timeout=30)
        answer.raise_for_status()
        data = answer.json()
        if not isinstance(data, dict) or not data.get("success"):
            raise DownloadError(f"the download service refused the video: {_answer_error(data)}")
        progress_url = data["progress_url"]
        # Quick polls first: a local job is often done in a moment.
        deadline = time.monotonic() + 600
        wait = 0.2
        while True:
            time.sleep(wait)
            wait = min(wait * 1.5, 2.0)
            prog = requests.get(progress_url, headers=headers, timeout=15).json()
            if not isinstance(prog, dict):
                raise DownloadError("the download service gave an answer that is not an object")
            if prog.get("error") or prog.get("success") is False:
                raise DownloadError(f"the download failed: {_answer_error(prog)}")
            pct = prog.get("progress", 0)
            if isinstance(pct, (int, float)):
                report.fetch(min(pct, 1000) / 2000)  # the job is the first half
            if prog.get("success") and isinstance(pct, (int, float)) and pct >= 1000:
                file_url = prog.get("download_url")
                if not file_url:
                    raise DownloadError("the download service finished without a file")
                break
            if time.monotonic() > deadline:
                raise DownloadError("the download service did not finish within 10 minutes")
        with requests.get(file_url, headers=headers, stream=True, timeout=30) as response:
            if response.status_code != 200:
                raise DownloadError(f"the finished file answered HTTP {response.status_code}")
            half = _Half(report)
            return _stream_to(response, work / "source.mp4", half)  # type: ignore[arg-type]
    except (requests.RequestException, ValueError, KeyError) as exc:
        raise DownloadError(f"the download service failed: {_short(exc)}") from None


class _Half:
    """The second half of a fetch through the service: the file itself."""

    def __init__(self, report: _Reporter) -> None:
        self.report = report

    def fetch(self, fraction: float) -> None:
        self.report.fetch(0.5 + fraction / 2)


def _answer_error(data: object) -> str:
    if isinstance(data, dict) and data.get("error"):
        return str(data["error"])[:300]
    return json.dumps(data)[:300]


def _short(exc: BaseException) -> str:
    text = str(exc) or type(exc).__name__
    return text if len(text) < 300 else text[:297] + "..."


# Probing


def probe(
    path: Path, ffprobe: str = "ffprobe", *, audio: bool = False, what: str = "the source"
) -> dict[str, Any]:
    """The one media check: what a file holds, and a refusal unless it is a media file in a
    container montavo takes (video containers, or with ``audio`` sound ones). Every ffmpeg run
    opens only files that passed it, and limits each input to those demuxers besides."""
    kind = "sound" if audio else "video"
    argv = [ffprobe, "-v", "error", "-protocol_whitelist", "file", "-show_entries",
            "format=duration,format_name:stream=codec_type,avg_frame_rate,r_frame_rate,duration,"
            "width,height",
            "-of", "json", str(path)]  # fmt: skip
    status, out, err, _ = _engine.run(argv, timeout=60)
    if status != 0:
        reason = err.strip().splitlines()[-1] if err.strip() else f"exit status {status}"
        # ffprobe names the file by its whole path; the name alone says enough, and says no
        # more of where the file lies.
        reason = reason.replace(str(path), path.name)
        raise InputError(f"{what} is not a {kind} ffmpeg can read: {path.name} ({reason})")
    info = json.loads(out)
    container = info.get("format", {}).get("format_name", "")
    if not _engine.accepted_container(container, audio):
        # A playlist or script names other files, which could be anywhere.
        shown = "MP3, WAV, Ogg, FLAC, AAC, M4A or Matroska" if audio else (
            "MP4/MOV, Matroska/WebM, MPEG-TS, AVI, FLV, MPEG-PS, Ogg or ASF")  # fmt: skip
        raise InputError(
            f"{what} is not a {kind} file montavo takes: {path.name} is "
            f"{container or 'unknown'} ({shown})"
        )
    streams = info.get("streams", [])
    video = [s for s in streams if s.get("codec_type") == "video"]
    fmt = info.get("format", {})
    duration = _number(fmt.get("duration"))
    if video and _number(video[0].get("duration")):
        duration = _number(video[0]["duration"])
    fps = 0.0
    if video:
        # The fastest the frames run: a source that changes its rate keeps that in
        # r_frame_rate, while avg_frame_rate is the mean of its parts. Where ffprobe cannot
        # tell, r_frame_rate is the time base (1000/1 for Matroska), no rate of frames.
        real, mean = _rate(video[0].get("r_frame_rate")), _rate(video[0].get("avg_frame_rate"))
        fps = max(real if real <= PLAUSIBLE_FPS else 0.0, mean)
    return {
        "has_video": bool(video),
        "has_audio": any(s.get("codec_type") == "audio" for s in streams),
        "duration": duration,
        "fps": fps,
        "width": int(_number(video[0].get("width"))) if video else 0,
        "height": int(_number(video[0].get("height"))) if video else 0,
        "format": fmt.get("format_name", ""),
    }


def _number(text: object) -> float:
    try:
        value = float(text)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return 0.0
    return value if math.isfinite(value) else 0.0


def _rate(text: object) -> float:
    if not isinstance(text, str) or "/" not in text:
        return _number(text)
    num, _, den = text.partition("/")
    n, d = _number(num), _number(den)
    return n / d if d else 0.0


def _measure(audio: list[Path], ffprobe: str) -> list[float]:
    def one(path: Path) -> float:
        try:
            length = probe(path, ffprobe, audio=True, what="the narration")["duration"]
        except InputError:
            length = 0.0
        if length <= 0:
            raise SpeechError(f"the speech service gave audio ffmpeg cannot read: {path.name}")
        return length

    with ThreadPoolExecutor(max_workers=8) as pool:
        return list(pool.map(one, audio))


# Narration


def _check_bundled_voices(voices: Sequence[str], segments: Sequence[dict]) -> None:
    known = {name for pair in _engine.voices() for name in pair}
    for n, (voice, seg) in enumerate(zip(voices, segments, strict=True), 1):
        if voice not in known:
            # The segment is at fault only when the voice is its own.
            where = n if "voice" in seg else None
            raise InputError(f"unknown voice {voice!r} (see `espeak-ng --voices`)", where)


WordStarts = list[tuple[int, float]]  # (a word's first character, seconds into its narration)


def speak_here(texts: Sequence[str], voices: Sequence[str], work: Path, report: _Reporter
               ) -> tuple[list[Path], list[float], list[WordStarts | None]]:  # fmt: skip
    """The narrations spoken by the bundled voice in this process: no service, no cache (it
    speaks far faster than real time), and each word's start from the synthesiser itself."""
    import wave

    files, lengths, words = [], [], []
    report({"stage": "narrate", "segment": 0, "segments": len(texts), "fraction": 0.0})
    for n, (text, voice) in enumerate(zip(texts, voices, strict=True), 1):
        pcm, rate, starts = _engine.speak(text, voice)
        if not pcm:
            raise SpeechError("the bundled voice made no sound of the narration", n)
        path = work / f"voice_{n}.wav"
        with wave.open(str(path), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(pcm)
        files.append(path)
        lengths.append(len(pcm) / 2 / rate)
        words.append(list(starts))
        report({"stage": "narrate", "segment": n, "segments": len(texts),
                "fraction": n / len(texts)})  # fmt: skip
    return files, lengths, words


# The rate the aligner hears at: speech needs no more.
ALIGN_RATE = 16000


def _aligned(audio: Sequence[Path], texts: Sequence[str], voices: Sequence[str],
             words: Sequence[WordStarts | None],
             ffmpeg: str) -> list[WordStarts | None]:  # fmt: skip
    """Word starts for the narrations that came without them, found by aligning each (already
    probed) file with the same text spoken by the bundled voice, whose word starts are known.
    A voice of another service is no espeak-ng voice: its text is read in American English."""
    known = {name for pair in _engine.voices() for name in pair}

    def one(k: int) -> WordStarts | None:
        if words[k] is not None:
            return words[k]
        reference, rate, starts = _engine.speak(texts[k], voices[k] if voices[k] in known
                                                else "en-us")  # fmt: skip
        status, pcm, err, _ = _engine.run(
            [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
             "-protocol_whitelist", "file", "-format_whitelist", _engine.INPUT_FORMATS,
             "-i", str(audio[k]), "-map", "0:a:0", "-ac", "1", "-ar", str(ALIGN_RATE),
             "-f", "s16le", "-c:a", "pcm_s16le", "-"], timeout=300,
        )  # fmt: skip
        if status != 0 or not pcm or not starts or not reference:
            log.debug("narration %d not aligned: %s", k + 1, err.strip()[-200:])
            return None
        times = _engine.align(pcm, ALIGN_RATE, reference, rate, [t for _, t in starts])
        return [(i, t) for (i, _), t in zip(starts, times, strict=True)]

    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        return list(pool.map(one, range(len(audio))))


def narrate(
    texts: list[str],
    *,
    voices: list[str],
    api: str,
    protocol: str,
    key: str | None,
    work: Path,
    cache_dir: str | os.PathLike[str] | None,
    use_cache: bool,
    max_parallel: int,
    report: _Reporter,
    service: str | None = None,
    own_voice: Sequence[bool] = (),
) -> list[Path]:
    """Every narration spoken, each voice's at once; the files in segment order.
    ``own_voice`` says which segments carry a voice of their own."""
    from . import narration

    cache = None
    if use_cache:
        cache = Path(cache_dir) if cache_dir is not None else narration.default_cache_dir()
    done = 0

    def on_done(index: int, cached: bool) -> None:
        nonlocal done
        done += 1
        report({"stage": "narrate", "segment": done, "segments": len(texts),
                "fraction": done / len(texts)})  # fmt: skip

    report({"stage": "narrate", "segment": 0, "segments": len(texts), "fraction": 0.0})
    files: list[Path | None] = [None] * len(texts)
    cancel = threading.Event()
    try:
        for k, voice in enumerate(dict.fromkeys(voices)):
            which = [i for i, v in enumerate(voices) if v == voice]
            spoken = narration.speak_all(
                [texts[i] for i in which],
                voice=voice,
                api=api,
                protocol=protocol,
                workdir=work / f"voice-{k}",
                cache_dir=cache,
                max_parallel=max_parallel,
                api_key=key,
                on_done=on_done,
                cancel=cancel,
                service=service,
            )
            for i, path in zip(which, spoken, strict=True):
                files[i] = path
    except SpeechError as exc:
        if exc.segment is None:
            raise
        # The client numbers the texts it was given; the creator numbers segments.
        which = [i for i, v in enumerate(voices) if v == voice]
        n = which[exc.segment - 1] + 1
        if not exc.transient and not (own_voice and own_voice[n - 1]):
            # A refusal of the voice everyone shares is no fault of the segment that met it.
            check = work / "voice-check"
            if _refuses_voice(api, protocol, key, voice, check):
                raise SpeechError(exc.reason, transient=False) from None
        raise SpeechError(exc.reason, n, transient=exc.transient) from None
    finally:
        cancel.set()
    return [f for f in files if f is not None]


def _refuses_voice(api: str, protocol: str, key: str | None, voice: str, work: Path) -> bool:
    """Whether the service refuses ``voice`` whatever it is asked to say."""
    from . import narration

    try:
        narration.speak_all(["Hello."], voice=voice, api=api, protocol=protocol, workdir=work,
                            max_parallel=1, retries=0, api_key=key)  # fmt: skip
    except SpeechError as exc:
        return not exc.transient
    return False


def _overflow_text(n: int, seg: dict, overflow: str) -> str:
    said = f"segment {n}: the narration ({seg['narration']:.1f} s) is longer than its stretch "
    said += f"({seg['length']:.1f} s); "
    if overflow == "cut":
        return said + "it is cut at the end of the stretch (--overflow cut)"
    if overflow == "extend" and seg["hold"] <= 0:
        return said + "the video runs on past 'end' until it ends"
    return said + f"the last frame is held for {seg['hold']:.1f} s"


# Rendering


def hardware_encoder(ffmpeg: str = "ffmpeg") -> tuple[bool, str]:
    """Whether the hardware H.264 encoder works here, found out once per process with a
    one-frame encode, and why not."""
    cached = _engine.hardware_cache()
    if cached is not None and cached[0] == ffmpeg:
        return cached[1], cached[2]
    argv = [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
            "-i", "color=black:s=256x256:r=1:d=1", "-frames:v", "1", "-c:v", "h264_nvenc",
            "-f", "null", "-"]  # fmt: skip
    try:
        status, _, err, timed_out = _engine.run(argv, timeout=30)
    except OSError as exc:
        status, err, timed_out = 127, str(exc), False
    lines = err.strip().splitlines()
    reason = "" if status == 0 else (lines[-1] if lines else f"exit status {status}")
    if timed_out:
        reason = "the one-frame probe took longer than 30 s"
    usable = status == 0 and not timed_out
    _engine.hardware_cache((ffmpeg, usable, reason))
    if not usable:
        log.debug("hardware encoder h264_nvenc not used: %s", reason)
    return usable, reason


def _render_progress(total: float, report: _Reporter) -> Callable[[float], None]:
    """Seconds rendered of ``total``, reported as the render stage's fraction and time left."""
    started = time.monotonic()

    def on_seconds(done: float) -> None:
        fraction = min(1.0, done / total) if total > 0 else 0.0
        elapsed = time.monotonic() - started
        left = elapsed * (1 - fraction) / fraction if fraction > 0.02 else None
        report({"stage": "render", "fraction": fraction, "seconds_left": left})

    return on_seconds


def render(plan: dict, report: _Reporter) -> None:
    total = plan["duration"]
    on_seconds = _render_progress(total, report)
    log.debug("render: %s", " ".join(plan["argv"]))
    report({"stage": "render", "fraction": 0.0, "seconds_left": None,
            "message": plan["encoder"], "duration": total})  # fmt: skip
    _engine.render(plan["argv"], total, on_seconds)
    report({"stage": "render", "fraction": 1.0, "seconds_left": 0.0})


# What one segment's render at once holds at most (1080p decode, 1080x1920 encode), so the
# chunks at once leave the machine its memory.
CHUNK_MEMORY = 600 * 2**20


def picture_jobs(asked: int, segments: int, hardware: bool) -> tuple[int, int]:
    """How many segments' pictures to render at once, and the encoder threads of each: ``asked``
    (0: by the cores and memory), never more than the segments. The hardware encoder takes a
    few sessions at most, and renders in one pass."""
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
        jobs = max(1, min(segments, max(3, cores), _available_memory() // CHUNK_MEMORY))
    return jobs, max(1, math.ceil(2 * cores / jobs))


def _available_memory() -> int:
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return 4 * CHUNK_MEMORY


def render_in_chunks(plan: dict, jobs: int, report: _Reporter,
                     sound: Callable[[], list[str]] | None = None) -> None:  # fmt: skip
    """Each segment's picture rendered on its own, ``jobs`` at once, with the sound made once
    beside them (its loudness measured first, by ``sound``, where it has a target); then the
    pictures joined by stream copy and the sound muxed with them."""
    chunked = plan["chunked"]
    chunks = chunked["chunks"]
    Path(chunked["list"]).parent.mkdir(parents=True, exist_ok=True)
    Path(chunked["list"]).write_text(chunked["list_text"], encoding="utf-8")
    report({"stage": "render", "fraction": 0.0, "seconds_left": None,
            "message": f"{plan['encoder']}, {jobs} at once",
            "duration": plan["duration"]})  # fmt: skip
    argvs = [c["argv"] for c in chunks]
    # The pictures' seconds, and the sound's when it is one of the runs.
    on_seconds = _render_progress(plan["duration"] * (2 if sound is None else 1), report)
    if sound is None:
        # The sound first: it is one run over the whole recap, the pictures come in parts.
        argvs.insert(0, chunked["sound_argv"])
        made = None
    else:
        # Measured and made in a thread of its own, one process at a time; the pictures take
        # the rest of the machine meanwhile.
        pool = ThreadPoolExecutor(max_workers=1)
        made = pool.submit(lambda: _engine.render((sound() or chunked["sound_argv"]), 0))
        pool.shutdown(wait=False)
    # The pictures a little behind the sound: they are many and it is one, in series.
    failed = _engine.render_all(argvs, jobs, on_seconds, 0 if made is None else 5)
    if made is not None:
        try:
            made.result()
        except RenderError as exc:
            raise RenderError(f"the sound could not be made: {exc}") from None
    if failed is not None:
        index, why = failed
        if made is None and index == 0:
            raise RenderError(f"the sound could not be made: {why}")
        raise RenderError(f"segment {index + (made is not None)}: the picture could not be "
                          f"made: {why}")  # fmt: skip
    _engine.render(chunked["join_argv"], plan["duration"])
    report({"stage": "render", "fraction": 1.0, "seconds_left": 0.0})


def _remove(path: Path) -> None:
    with contextlib.suppress(FileNotFoundError):
        path.unlink()


class _Reporter:
    """Hands progress records to the caller's callback; the engine's own failures in it are
    the caller's, so they pass through."""

    def __init__(self, callback: ProgressCallback | None) -> None:
        self.callback = callback
        self._last_fetch = -1.0

    def __call__(self, record: Progress) -> None:
        if self.callback is not None:
            self.callback(record)

    def fetch(self, fraction: float) -> None:
        if fraction >= 1.0 or fraction - self._last_fetch >= 0.01:
            self._last_fetch = fraction
            self({"stage": "fetch", "fraction": min(fraction, 1.0)})

    def warn(self, text: str) -> None:
        log.info("%s", text)
        self({"stage": "narrate", "warning": text})

    def told(self, warnings: list[str]) -> None:
        """Warnings found in another thread, said by this one at ``tell``."""
        self._later = [*getattr(self, "_later", []), *warnings]

    def tell(self) -> None:
        for text in getattr(self, "_later", []):
            self.warn(text)
        self._later = []


class _Told:
    """A reporter for work in another thread: its warnings kept, its progress dropped."""

    def __init__(self) -> None:
        self.warnings: list[str] = []

    def __call__(self, record: Progress) -> None:
        pass

    def warn(self, text: str) -> None:
        self.warnings.append(text)
