"""``recap()`` and its stages, in the order they run: check (everything that can be refused
before work starts), fetch and probe (the source, refused before any narration is asked for
when it is not a video that holds every stretch), narrate (every narration spoken at once and
measured), plan (every cut, cue, graph and run, as one value), render and publish."""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import json
import logging
import os
import secrets
import shutil
import tempfile
from collections.abc import Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Unpack

from .. import _engine
from ..errors import InputError
from ..options import RecapKeywords, RecapOptions
from . import framing, inputs, media, plan, publish, render, voice
from .commands import Commands
from .report import ProgressCallback, Reporter

log = logging.getLogger("montavo")

UPSCALED = 3.0  # past this the picture is said to be scaled up


def recap(
    source: str | os.PathLike[str],
    segments: str | os.PathLike[str] | Sequence[dict[str, Any]],
    *,
    out: str | os.PathLike[str] = ".",
    on_progress: ProgressCallback | None = None,
    speech_key: str | None = None,
    public_only: bool = False,
    options: RecapOptions | None = None,
    maker: render.PartsMaker | None = None,
    **keywords: Unpack[RecapKeywords],
) -> Path:
    """Makes a vertical recap of ``source`` narrated by ``segments`` and returns the path of
    ``FINAL_RECAP.mp4`` in ``out``.

    ``source``: a local file, a ``file://`` URL, an ``http(s)`` URL of a media file, or a web
    video page (with the ``youtube`` extra). ``segments``: the segments file's path, or the list.
    The options (``montavo.options.RecapOptions``, whose fields say what each does) are given
    as keywords, as ``options``, or both (the keywords then change those ``options``). Without
    ``speech_api`` the bundled offline voice speaks; ``speech_key`` is a hosted service's key.
    With ``public_only`` a URL source (and every redirect) may lead to public addresses only.
    ``maker`` makes the picture's parts (on other machines, say) in place of this one alone: the
    picture is then made in parts, in libx264, even where one pass or the hardware would do.

    Raises an ``InputError`` (with the segment's number where one is at fault) before any work
    for inputs it refuses, and ``DownloadError``, ``SpeechError`` or ``RenderError`` for work
    that failed. A failure never leaves a partial file under the final name.
    """
    opts = dataclasses.replace(options or RecapOptions(), **keywords)
    run = Recap.check(source, segments, out, opts, Reporter(on_progress), speech_key)
    run.public_only = public_only
    run.maker = maker
    with contextlib.ExitStack() as stack:
        run.start(stack)
        video = run.fetch_and_probe()
        narration = run.narrate()
        planned = run.plan(video, narration)
        cover = run.start_cover(planned)
        run.render(planned)
        final = run.publish(cover)
    run.report({"stage": "done", "message": str(final), "fraction": 1.0})
    return final


@dataclass
class Recap:
    """One recap's state as it goes through its stages."""

    source: str | os.PathLike[str]
    opts: RecapOptions
    report: Reporter
    speech_key: str | None
    segments: list[dict]  # as given
    checked: list[dict]  # as the engine reads them: times in seconds, a segment's own options
    out_dir: Path
    where: inputs.Source
    found: inputs.Checked
    work: Path = Path()
    token: str = field(default_factory=lambda: secrets.token_hex(4))
    public_only: bool = False
    maker: render.PartsMaker | None = None
    hardware_ready: Future | None = None
    voice_ready: Future | None = None
    sound: render.Sound | None = None  # begun once its mix is known
    borders_ready: Future | None = None
    probed: media.Probed | None = None
    stack: contextlib.ExitStack | None = None
    cues: list | None = None  # the captions' cues, when there are captions
    # --framing auto: each analysed segment's stretch (start, seconds read) and its shots.
    subjects: dict[int, tuple[float, float, list]] = field(default_factory=dict)

    @classmethod
    def check(cls, source: str | os.PathLike[str], segments: Any, out: Any, opts: RecapOptions,
              report: Reporter, speech_key: str | None) -> Recap:  # fmt: skip
        """Everything that can be refused before any work."""
        found = inputs.check_options(opts)
        segment_list = inputs.load_segments(segments)
        checked = inputs.check_segments(segment_list)
        return cls(source, opts, report, speech_key, segment_list, checked,
                   inputs.check_output_dir(out), inputs.classify_source(source), found)  # fmt: skip

    @functools.cached_property
    def canvas(self) -> Any:
        """The result's picture: its size, and where captions keep to; the options do not
        change once checked, so it is made once."""
        from .. import captions as cap

        return cap.canvas_of(self.opts)

    @property
    def voices(self) -> list[str]:
        return [seg.get("voice", self.opts.voice) for seg in self.checked]

    def framing_of(self, index: int) -> str:
        return self.checked[index].get("framing", self.opts.framing)

    def start(self, stack: contextlib.ExitStack) -> None:
        """The voices checked, the hardware probe and the working folder."""
        self.stack = stack
        if self.opts.speech_api is None:
            voice.check_bundled_voices(self.voices, self.checked, self.opts.voices_dir)
            voice.check_scripts(self.voices, [s["voiceover"] for s in self.segments],
                                self.checked, self.opts.voices_dir, self.opts.unreadable,
                                self.report)  # fmt: skip
        looks = [name for name in self.opts.given() if name.startswith("captions_")]
        if self.opts.captions is None and looks:
            self.report.warn(f"--{looks[0].replace('_', '-')} has no effect without --captions: "
                             "no captions are drawn", "render")  # fmt: skip
        if self.opts.captions is not None:
            from .. import captions as cap

            cap.check_glyphs([seg.get("caption", s["voiceover"]) for seg, s in
                              zip(self.checked, self.segments, strict=True)],
                             self.opts.captions_font, self.opts.missing_glyphs,
                             self.report)  # fmt: skip
        if self.opts.hardware:
            # Found out while the narration is spoken, not after.
            probe_pool = ThreadPoolExecutor(max_workers=1)
            stack.callback(probe_pool.shutdown)
            self.hardware_ready = probe_pool.submit(media.hardware_encoder, self.opts.ffmpeg)
        # The voices' models loaded (or the speech client imported) while the source is
        # fetched and probed, not after.
        voice_pool = ThreadPoolExecutor(max_workers=1)
        stack.callback(voice_pool.shutdown)
        self.voice_ready = voice_pool.submit(voice.set_up, self.voices, self.opts)
        self.work = Path(tempfile.mkdtemp(prefix="montavo-work-"))
        if self.opts.keep_work:
            log.info("working files are kept in %s", self.work)
        else:
            stack.callback(shutil.rmtree, self.work, ignore_errors=True)

    def fetch_and_probe(self) -> media.Probed:
        """The source at hand and read, refused unless it holds every stretch."""
        from .fetch import fetch

        opts = self.opts
        site = opts.download_site or opts.download_api
        video = fetch(self.where, self.work, self.report, opts.download_api, site,
                      self.public_only)  # fmt: skip
        info = media.probe(video, opts.ffprobe)
        if not info["has_video"]:
            raise InputError(f"the source has no video stream: {self.source}")
        if opts.source_audio is not None and not info["has_audio"]:
            raise InputError(f"--source-audio: the source has no sound: {self.source}")
        self.probed = media.probed(video, info)
        stretches = [(seg["start"], seg["end"]) for seg in self.checked]
        _engine.check_within(stretches, info["duration"], 1.0 / self.probed.fps)
        at = self.found.cover_at
        if at is not None and at >= info["duration"]:
            raise InputError(f"the cover's time ({at:g} s) is past the end of the video")
        if not opts.keep_borders:
            # Found while the narration is spoken.
            from . import borders

            assert self.stack is not None
            pool = ThreadPoolExecutor(max_workers=1)
            self.stack.callback(pool.shutdown)
            self.borders_ready = pool.submit(borders.picture_of, self.probed, self.work,
                                             opts.ffmpeg)  # fmt: skip
        return self.probed

    def _framed(self, video: media.Probed) -> media.Probed:
        """The source as it is framed: inside its black borders once they are found, and said
        once when its picture is scaled up so far that it looks soft."""
        if self.borders_ready is not None:
            video = dataclasses.replace(video, picture=self.borders_ready.result())
            self.borders_ready = None
        self.probed = video
        canvas = self.canvas
        width, height = video.seen
        if width <= 0 or height <= 0:
            return video
        factors = []
        for i in range(len(self.checked)):
            if self.framing_of(i) == "blur":  # the whole picture fitted in
                factors.append(min(canvas.width / width, canvas.height / height))
            else:  # the window in the result's shape
                factors.append(max(canvas.width / width, canvas.height / height))
        if max(factors) > UPSCALED:
            self.report.warn(
                f"the source's picture is {width}x{height}: it is scaled up {max(factors):.1f}x "
                f"to {canvas.width}x{canvas.height} and will look soft", "render")  # fmt: skip
        return video

    def narrate(self) -> voice.Narration:
        """Every narration spoken and measured, with when each word is spoken."""
        self.out_dir.mkdir(parents=True, exist_ok=True)
        if self.voice_ready is not None:
            self.voice_ready.result()
        texts = [voice.spoken(seg["voiceover"]) for seg in self.segments]
        return voice.narrate_all(texts, self.voices, ["voice" in seg for seg in self.checked],
                                 self.opts, self.work, self.report, self.speech_key)  # fmt: skip

    def plan(self, video: media.Probed, narration: voice.Narration) -> plan.Plan:
        """The render laid out once: cuts, holds, framing, captions and the runs. The sound is
        begun as soon as its mix is known, before the picture's borders, framing and captions
        are waited for."""
        assert self.stack is not None
        opts = self.opts
        hardware = self.hardware_ready is not None and self.hardware_ready.result()[0]
        # Parts made elsewhere are joined by stream copy: all are made by the encoder every
        # machine has.
        hardware = hardware and self.maker is None
        output = publish.partial_video(self.out_dir, self.token)
        self.stack.callback(publish.remove, output)
        stretches = [
            (seg["start"], seg["end"], length, seg.get("speed", opts.speed))
            for seg, length in zip(self.checked, narration.lengths, strict=True)
        ]
        layouts = plan.lay_out(stretches, opts.overflow, video.duration, video.source_fps,
                               video.fps)  # fmt: skip
        for n, layout in enumerate(layouts, 1):
            if layout.overflows:
                self.report.warn(overflow_text(n, layout, opts.overflow), "narrate")
        # A recap of one segment stays one pass unless parts are asked for: it writes its result
        # as it goes, which the queue and the studio see a render by.
        parts = 1
        if len(layouts) > 1 or opts.render_jobs > 1:
            parts = plan.most_parts(layouts, video.fps)
        jobs, threads = render.picture_jobs(opts.render_jobs, parts, hardware,
                                            self.canvas.width * self.canvas.height)  # fmt: skip
        if self.maker is not None and parts > 1:
            jobs = max(jobs, 2)  # in parts, however few cores this machine has
        music = self.found.music
        music_db, source_db = self._beds(video, narration, layouts)

        def build(segments: list[plan.Segment], captions: str = "", picture: str = "") -> plan.Plan:
            return plan.build(
                video.video, segments, fps=video.fps, source_fps=video.source_fps,
                quality=opts.quality, hardware=hardware, output=output,
                commands=Commands(opts.ffmpeg, opts.ffprobe, self.work), captions=captions,
                music=str(music or ""), music_db=music_db, source_audio=source_db,
                loudness=opts.loudness, jobs=jobs, part_threads=threads,
                size=(self.canvas.width, self.canvas.height), picture=picture,
            )  # fmt: skip

        audio = [str(a) for a in narration.audio]
        pairs = list(zip(layouts, audio, strict=True))
        heard = build([plan.Segment(layout, a, "centre") for layout, a in pairs])
        if render.start_sound(heard):
            self.sound = render.Sound(heard, self.report)
            self.stack.callback(self.sound.close)
        video = self._framed(video)
        steps = self._subjects(video, layouts)
        segments = [plan.Segment(layout, a, self.framing_of(i), steps.get(i, ()))
                    for i, (layout, a) in enumerate(pairs)]  # fmt: skip
        captions = ""
        if opts.captions is not None:
            captions = str(self.work / "captions.ass")
            self.cues = self._captions(layouts, narration, video.fps, Path(captions))
        planned = build(segments, captions, video.crop)
        # The sound begun is this plan's: its mix does not depend on the picture.
        assert planned.graphs["mix"] == heard.graphs["mix"]
        if opts.keep_work:
            (self.work / "render.json").write_text(json.dumps(planned.summary(), indent=1),
                                                   encoding="utf-8")  # fmt: skip
        return planned

    def _subjects(self, video: media.Probed, layouts: list[plan.Layout]) -> dict[int, tuple]:
        """--framing auto: each such segment's shots, read as the render reads them: from the
        start, as far as the picture goes on."""
        auto = [i for i in range(len(layouts)) if self.framing_of(i) == "auto"]
        if not auto:
            return {}
        reads = [(layouts[i].start, layouts[i].take) for i in auto]
        # Shots of the source, not of segments: stretches that meet are read as one range, so
        # two segments in one shot share its window and a join inside it does not move it.
        ranges, of = framing.merged(reads)
        found = framing.find_subjects(video, ranges, self.work, self.opts.ffmpeg)
        steps = {}
        for i, read, k in zip(auto, reads, of, strict=True):
            shots = framing.within(found[k], ranges[k][0], read[0], video.source_fps)
            steps[i] = tuple((frame, centre) for frame, centre, _ in shots)
            self.subjects[i] = (*read, shots)
        return steps

    def _captions(self, layouts: list[plan.Layout], narration: voice.Narration, fps: float,
                  path: Path) -> list:  # fmt: skip
        """Each segment's phrases, timed by the voice's own word starts where the caption shows
        what was said, laid out and written for burning in."""
        from .. import captions as cap

        opts = self.opts
        said = [s["voiceover"] for s in self.segments]
        shown = [seg.get("caption", text) for seg, text in zip(self.checked, said, strict=True)]
        cues: list[cap.Cue] = []
        look, canvas = cap.look_of(opts), self.canvas
        phrasing = canvas.phrasing(look)
        languages = self._languages()
        for layout, text, words, spoken, language in zip(layouts, shown, narration.words, said,
                                                         languages, strict=True):  # fmt: skip
            begin = layout.out_start
            length = min(layout.narration, layout.total) / layout.speed
            limit = begin + layout.out_frames / fps
            starts = words if text == spoken else None
            cues += cap.cues_from(_engine.caption_cues(text, begin, length, limit, starts=starts,
                                                       scale=1 / layout.speed,
                                                       language=language,
                                                       **phrasing))  # fmt: skip
        return cap.write_burned(cues, path, look, opts.captions_position,  # type: ignore[arg-type]
                                opts.captions_font, canvas, fps)  # fmt: skip

    def _languages(self) -> list[str]:
        """Each segment's language (ISO 639-1) as its voice reads it, where it is known: a
        speech service's voice names none."""
        from .. import voices as store
        from . import scripts

        if self.opts.speech_api is not None:
            return [""] * len(self.voices)
        known = {name for pair in _engine.voices() for name in pair}
        out = []
        for name in self.voices:
            model = None if name in known else store.find(name, self.opts.voices_dir)
            reads = name if model is None else model.espeak_voice
            out.append(scripts.language_of(reads).split("-", 1)[0])
        return out

    def render(self, planned: plan.Plan) -> None:
        render.render(planned, self.report, self.sound, self.maker)

    def _beds(self, video: media.Probed, narration: voice.Narration,
              layouts: list[plan.Layout]) -> tuple[float, float | None]:  # fmt: skip
        """The gains that set the music and the source's own sound their LU under the voice
        where it is silent, whatever their own level: the narrations and the beds measured
        (EBU R128) at once, each bed over what the recap plays of it."""
        from . import loudness

        opts, music = self.opts, self.found.music
        if music is None and opts.source_audio is None:
            return 0.0, None
        commands = Commands(opts.ffmpeg, opts.ffprobe, self.work)
        played = sum(layout.out_frames for layout in layouts) / video.fps
        runs = {"voice": commands.loudness([([], audio) for audio in narration.audio])}
        if music is not None:
            runs["music"] = commands.loudness([(["-t", f"{played:.6f}"], music)])
        if opts.source_audio is not None:
            runs["source"] = commands.loudness([
                (["-ss", f"{layout.start:.6f}", "-t", f"{layout.take:.6f}"], video.video)
                for layout in layouts])  # fmt: skip
        with ThreadPoolExecutor(max_workers=len(runs)) as pool:
            found = dict(zip(runs, pool.map(loudness.integrated, runs.values()), strict=True))
        gains: list[float | None] = []
        for name, lu, what in (("music", opts.music_volume, "the music"),
                               ("source", opts.source_audio, "the source's sound")):  # fmt: skip
            if name not in found or lu is None:
                gains.append(None)
                continue
            gain = loudness.under(found["voice"], found[name], lu)
            if gain is None:
                self.report.warn(f"{what} is silent: it is mixed in as it is", "render")
            log.debug("%s at %.1f LUFS, the voice at %.1f: %+.1f dB", what, found[name],
                      found["voice"], gain or 0.0)  # fmt: skip
            gains.append(gain if gain is not None else 0.0)
        return gains[0] or 0.0, gains[1]

    def start_cover(self, planned: plan.Plan) -> Future | None:
        """The cover, made beside the render rather than after it, framed as the segment that
        shows its moment is (or as the recap, past every segment)."""
        assert self.stack is not None and self.probed is not None
        opts, video = self.opts, self.probed
        if not opts.cover:
            return None
        at = self.found.cover_at
        at = at if at is not None else self.checked[0]["start"]
        shows = next((i for i, s in enumerate(planned.segments)
                      if s.layout.start <= at < s.layout.start + s.layout.take), None)  # fmt: skip
        framed = self.framing_of(shows) if shows is not None else opts.framing
        centre = self._subject_at(at) if framed == "auto" else None
        if self.found.cover_at is None or not self.cues:
            shown = self.cues[0] if self.cues else None
        else:
            shown = cover_cue(self.cues, planned.segments[shows].layout, at) if (
                shows is not None) else None  # fmt: skip
        pool = ThreadPoolExecutor(max_workers=1)
        self.stack.callback(pool.shutdown)
        from .. import captions as cap

        look = cap.look_of(opts) if opts.captions is not None else None
        return pool.submit(render.cover, video.video, at, self.work / "cover.jpg", self.work,
                           framed, shown, look, opts.captions_position, opts.captions_font,
                           opts.ffmpeg, centre, canvas=self.canvas,
                           picture=video.crop)  # fmt: skip

    def publish(self, cover: Future | None) -> Path:
        assert self.stack is not None
        stack = self.stack
        return publish.publish(self.out_dir, self.token, self.cues, cover,
                               self.work / "cover.jpg",
                               lambda path: stack.callback(publish.remove, path))  # fmt: skip

    def _subject_at(self, at: float) -> float | None:
        """The cover's subject: the render's own where a segment analysed for it shows that
        moment, else the shot around it."""
        assert self.probed is not None
        for start, read, shots in self.subjects.values():
            if start <= at < start + read:
                return framing.shot_at(shots, at - start, self.probed.source_fps)
        return framing.subject_at(self.probed, at, self.work, self.opts.ffmpeg)


def cover_cue(cues: Sequence[Any], layout: plan.Layout, at: float) -> Any:
    """The caption shown at source time ``at`` of the segment laid out as ``layout``, if any
    is: the cover then shows what the recap shows at that moment."""
    moment = layout.out_start + (at - layout.start) / layout.speed
    return next((c for c in cues if c.start <= moment < c.end), None)


def overflow_text(n: int, layout: plan.Layout, overflow: str) -> str:
    said = f"segment {n}: the narration ({layout.narration:.1f} s) is longer than its stretch "
    said += f"({layout.length:.1f} s); "
    if overflow == "cut":
        return said + "it is cut at the end of the stretch (--overflow cut)"
    if overflow == "extend" and layout.hold <= 0:
        return said + "the video runs on past 'end' until it ends"
    return said + f"the last frame is held for {layout.hold:.1f} s"
