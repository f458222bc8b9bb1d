"""``montavo.recap()``: the recap engine's typed surface.

Everything that can be known before work starts is checked first (the segments, the speed, the
output folder, the programs, the voice); the source is probed as soon as it is at hand, before
any narration is asked for. Then the narrations are spoken concurrently, measured, laid out, and
one ffmpeg run renders the result under a temporary name that is renamed when complete.
"""

from __future__ import annotations

import contextlib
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
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Literal, TypedDict

from . import _engine, ytdlp
from .errors import DownloadError, InputError, RenderError, SpeechError

log = logging.getLogger("montavo")

FINAL_NAME = "FINAL_RECAP.mp4"
SPEED_MIN, SPEED_MAX = _engine.SPEED_MIN, _engine.SPEED_MAX
MAX_FPS = 60.0
# Latin, Greek, Cyrillic, Arabic and Hebrew; CJK falls back to Droid Sans Fallback.
DEFAULT_FONT = "DejaVu Sans"
OVERFLOW_RULES = ("hold", "cut", "extend")
QUALITIES = ("fast", "balanced", "best")
SPEECH_PROTOCOLS = ("montavo", "openai")

Stage = Literal["fetch", "narrate", "render", "done"]


class Progress(TypedDict, total=False):
    """One progress record. ``stage`` is always there; the rest where it applies."""

    stage: Stage
    segment: int  # 1-based, narrate
    segments: int
    fraction: float  # 0..1 of the stage (fetch, render)
    seconds_left: float | None  # render: estimated from its pace so far
    message: str
    warning: str  # something the creator should know, such as a narration that overflows
    duration: float  # render: the result's planned length in seconds


ProgressCallback = Callable[[Progress], None]


def recap(
    source: str | os.PathLike[str],
    segments: str | os.PathLike[str] | Sequence[dict[str, Any]],
    *,
    speed: float = 1.0,
    voice: str = "en-us",
    out: str | os.PathLike[str] = ".",
    on_progress: ProgressCallback | None = None,
    overflow: Literal["hold", "cut", "extend"] = "hold",
    quality: Literal["fast", "balanced", "best"] = "fast",
    captions: Literal["bold", "boxed", "word"] | None = None,
    captions_position: Literal["lower", "middle", "upper"] = "lower",
    captions_font: str = DEFAULT_FONT,
    framing: str = "centre",
    music: str | os.PathLike[str] | None = None,
    music_volume: float = -18.0,
    source_audio: float | None = None,
    loudness: float | None = -14.0,
    cover: bool = True,
    cover_at: str | float | None = None,
    speech_api: str | None = None,
    speech_protocol: Literal["montavo", "openai"] = "montavo",
    speech_key: str | None = None,
    download_api: str | None = None,
    download_site: str | None = None,
    cache_dir: str | os.PathLike[str] | None = None,
    use_cache: bool = True,
    max_parallel: int = 4,
    hardware: bool = True,
    keep_work: bool = False,
    ffmpeg: str = "ffmpeg",
    ffprobe: str = "ffprobe",
) -> Path:
    """Makes a vertical recap of ``source`` narrated by ``segments`` and returns the path of
    ``FINAL_RECAP.mp4`` in ``out``.

    ``source``: a local file, a ``file://`` URL, an ``http(s)`` URL of a media file, or a web
    video page (with the ``youtube`` extra). ``segments``: the segments file's path, or the list.
    Without ``speech_api`` the bundled offline speech service speaks. ``overflow`` decides what
    happens when a narration is longer than its stretch: ``hold`` the last frame, ``cut`` the
    narration, or ``extend`` the stretch into the source.

    ``captions`` burns each narration's phrases into the picture in a style (``bold``, ``boxed``
    or ``word``, which highlights the word being spoken) and writes them as ``FINAL_RECAP.srt``
    and ``.vtt`` too. ``framing``: ``centre``, ``x=FRACTION`` or ``blur``. ``music`` plays under
    the voice at ``music_volume`` dB, ducked while it speaks, as does the source's own sound at
    ``source_audio`` dB when given. The mix is brought to ``loudness`` LUFS (None: as it is).
    ``cover`` writes ``FINAL_RECAP.jpg``, the frame at ``cover_at`` (default: the first
    segment's start) with the first caption on it.

    Raises an ``InputError`` (with the segment's number where one is at fault) before any work
    for inputs it refuses, and ``DownloadError``, ``SpeechError`` or ``RenderError`` for work
    that failed. A failure never leaves a partial file under the final name.
    """
    from . import captions as cap

    report = _Reporter(on_progress)
    for program in (ffmpeg, ffprobe):
        if shutil.which(program) is None:
            raise InputError(f"not found on PATH: {program} (on Debian: apt-get install ffmpeg)")
    checked_options = check_options(
        speed=speed, voice=voice, overflow=overflow, quality=quality, captions=captions,
        captions_position=captions_position, captions_font=captions_font, framing=framing,
        music=music, music_volume=music_volume, source_audio=source_audio, loudness=loudness,
        cover_at=cover_at, speech_protocol=speech_protocol, ffprobe=ffprobe,
    )  # fmt: skip
    speed, music_volume = checked_options["speed"], checked_options["music_volume"]
    source_audio, loudness = checked_options["source_audio"], checked_options["loudness"]
    cover_time, music_file = checked_options["cover_at"], checked_options["music"]
    segment_list = load_segments(segments)
    checked = _engine.check_segments(segment_list)
    texts = [seg["voiceover"] for seg in segment_list]
    voices = [seg.get("voice", voice) for seg in checked]
    out_dir = check_output_dir(out)
    where = classify_source(source)

    with contextlib.ExitStack() as stack:
        speech_service = None
        if speech_api is None:
            speech_api = stack.enter_context(_bundled_speech(voices))
            # Its address changes each run; its speech does not.
            speech_service = "bundled espeak-ng"
        # Found out while the narration is spoken, not after.
        hardware_probe = ThreadPoolExecutor(max_workers=1)
        stack.callback(hardware_probe.shutdown)
        hardware_ready = hardware_probe.submit(hardware_encoder, ffmpeg) if hardware else None
        work = Path(tempfile.mkdtemp(prefix="montavo-work-"))
        if keep_work:
            log.info("working files are kept in %s", work)
        else:
            stack.callback(shutil.rmtree, work, ignore_errors=True)

        video = fetch(where, work, report, download_api, download_site or download_api)
        info = probe(video, ffprobe)
        if not info["has_video"]:
            raise InputError(f"the source has no video stream: {source}")
        if source_audio is not None and not info["has_audio"]:
            raise InputError(f"--source-audio: the source has no sound: {source}")
        duration = info["duration"]
        source_fps = info["fps"] or 30.0
        fps = min(source_fps, MAX_FPS)
        stretches = [(seg["start"], seg["end"]) for seg in checked]
        _engine.check_within(stretches, duration, 1.0 / fps)
        if cover_time is not None and cover_time >= duration:
            raise InputError(f"the cover's time ({cover_time:g} s) is past the end of the video")

        out_dir.mkdir(parents=True, exist_ok=True)
        audio = narrate(
            texts,
            voices=voices,
            api=speech_api,
            protocol=speech_protocol,
            key=speech_key,
            work=work,
            cache_dir=cache_dir,
            use_cache=use_cache,
            max_parallel=max_parallel,
            report=report,
            service=speech_service,
        )
        lengths = _measure(audio, ffprobe)

        use_hardware = hardware_ready is not None and hardware_ready.result()[0]
        final = out_dir / FINAL_NAME
        token = secrets.token_hex(4)
        partial = out_dir / f".{FINAL_NAME}.{token}.part"
        stack.callback(_remove, partial)
        laid = [
            {**seg, "audio": str(a), "narration": length}
            for seg, a, length in zip(checked, audio, lengths, strict=True)
        ]
        options: dict[str, Any] = dict(
            speed=speed, overflow=overflow, fps=fps, source_fps=source_fps,
            source_duration=duration, quality=quality, output=str(partial), ffmpeg=ffmpeg,
            framing=framing, music=str(music_file or ""), music_db=music_volume,
            source_audio=source_audio,
        )  # fmt: skip
        plan = _engine.plan_render(str(video), laid, hardware=use_hardware, **options)
        for n, seg in enumerate(plan["segments"], 1):
            if seg["narration"] > seg["length"] + 1e-3:
                report.warn(_overflow_text(n, seg, overflow))

        cues: list[cap.Cue] = []
        if captions is not None:
            shown = [seg.get("caption", t) for seg, t in zip(checked, texts, strict=True)]
            cues = _cues(plan, shown, fps)
            options["captions"] = str(work / "captions.ass")
            cap.write_burned(cues, work / "captions.ass", captions, captions_position,
                             captions_font)  # fmt: skip
        if loudness is not None:

            def with_level(level: dict) -> dict:
                return _engine.plan_render(str(video), laid, **(options | {"loudness": level}))

            options["loudness"] = _measure_loudness(with_level, loudness, report)

        def plan_for(hw: bool) -> dict:
            return _engine.plan_render(str(video), laid, hardware=hw, **options)

        plan = plan_for(use_hardware)
        if keep_work:
            (work / "render.json").write_text(json.dumps(plan, indent=1), encoding="utf-8")
        try:
            render(plan, report)
        except RenderError as exc:
            if not use_hardware:
                raise
            log.debug("the hardware render failed (%s); rendering with libx264", exc)
            plan = plan_for(False)
            render(plan, report)

        # Beside the video: the captions as files and the cover, each complete before it is
        # given its final name, and the video last, so a result is never half there.
        extras: list[tuple[Path, Path]] = []
        if captions is not None:
            srt, vtt = (out_dir / f".{token}.{ext}.part" for ext in ("srt", "vtt"))
            stack.callback(_remove, srt)
            stack.callback(_remove, vtt)
            cap.write_text_files(cues, srt, vtt)
            extras += [(srt, final.with_suffix(".srt")), (vtt, final.with_suffix(".vtt"))]
        if cover:
            jpg = out_dir / f".{token}.jpg.part"
            stack.callback(_remove, jpg)
            first = cues[0] if cues else None
            at = cover_time if cover_time is not None else checked[0]["start"]
            _cover(video, at, jpg, work, framing, first, captions, captions_position,
                   captions_font, ffmpeg)  # fmt: skip
            extras.append((jpg, final.with_suffix(".jpg")))
        for made, name in extras:
            os.replace(made, name)
        os.replace(partial, final)
    report({"stage": "done", "message": str(final), "fraction": 1.0})
    return final


def check_options(
    *,
    speed: object = 1.0,
    voice: object = "en-us",
    overflow: object = "hold",
    quality: object = "fast",
    captions: object = None,
    captions_position: object = "lower",
    captions_font: object = DEFAULT_FONT,
    framing: object = "centre",
    music: str | os.PathLike[str] | None = None,
    music_volume: object = -18.0,
    source_audio: object = None,
    loudness: object = -14.0,
    cover_at: object = None,
    speech_protocol: object = "montavo",
    ffprobe: str = "ffprobe",
    **ignored: object,
) -> dict[str, Any]:
    """The recap's options checked as ``recap`` checks them before any work, with the numbers
    and paths it uses: ``speed``, ``music_volume``, ``source_audio``, ``loudness``, ``cover_at``
    (seconds or None) and ``music`` (the resolved path or None). Options that need no check are
    taken and ignored, so a job's options can be passed as they are."""
    from . import captions as cap

    checked: dict[str, Any] = {"speed": _check_speed(speed)}
    _choice("overflow", overflow, OVERFLOW_RULES)
    _choice("quality", quality, QUALITIES)
    _choice("speech protocol", speech_protocol, SPEECH_PROTOCOLS)
    if captions is not None:
        _choice("captions style", captions, cap.STYLES)
        _choice("captions position", captions_position, cap.POSITIONS)
    if not isinstance(voice, str) or not voice:
        raise InputError("the voice must be a non-empty name")
    if not isinstance(framing, str):
        raise InputError(f"the framing must be centre, x=FRACTION or blur, not {framing!r}")
    _engine.frame_graph(framing)  # a framing that cannot be read is refused here
    checked["music_volume"] = _level("music volume", music_volume)
    checked["source_audio"] = (
        None if source_audio is None else _level("source audio level", source_audio)
    )
    if loudness is not None:
        loudness = _number_option("loudness", loudness)
        if not (math.isfinite(loudness) and -40 <= loudness <= -5):
            raise InputError(f"loudness must be from -40 to -5 LUFS, not {loudness}")
    checked["loudness"] = loudness
    checked["cover_at"] = _cover_time(cover_at)  # type: ignore[arg-type]
    if captions is not None:
        if not isinstance(captions_font, str) or not captions_font:
            raise InputError("the captions font must be a font's name")
        cap.check_font(captions_font)
    checked["music"] = _check_music(music, ffprobe) if music is not None else None
    return checked


def _number_option(what: str, value: object) -> float:
    if isinstance(value, bool):
        raise InputError(f"{what} must be a number, not {value!r}")
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise InputError(f"{what} must be a number, not {value!r}") from None


def _choice(what: str, value: object, allowed: Sequence[str]) -> None:
    if value not in allowed:
        raise InputError(f"{what} must be one of {', '.join(allowed)}, not {value!r}")


def _level(what: str, db: object) -> float:
    try:
        value = float(db)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise InputError(f"the {what} must be a number of dB, not {db!r}") from None
    if not (math.isfinite(value) and -60 <= value <= 12):
        raise InputError(f"the {what} must be from -60 to 12 dB, not {db}")
    return value


def _cover_time(at: str | float | None) -> float | None:
    if at is None:
        return None
    if isinstance(at, str):
        try:
            value = _engine.parse_time(at)
        except ValueError:
            raise InputError(f"the cover's time is not a time: {at!r}") from None
    else:
        value = float(at)
    if not (math.isfinite(value) and value >= 0):
        raise InputError(f"the cover's time must be 0 or later, not {at}")
    return value


def _check_music(music: str | os.PathLike[str], ffprobe: str) -> Path:
    path = Path(music).expanduser()
    if not path.is_file():
        raise InputError(f"no such music file: {music}")
    status, out, err, _ = _engine.run(
        [ffprobe, "-v", "error", "-protocol_whitelist", "file", "-show_entries",
         "format=format_name:stream=codec_type", "-of", "json", str(path)], timeout=60,
    )  # fmt: skip
    info = json.loads(out) if status == 0 else {}
    kinds = {s.get("codec_type") for s in info.get("streams", [])}
    container = info.get("format", {}).get("format_name", "")
    if "audio" not in kinds or not _engine.accepted_container(container, True):
        raise InputError(f"the music file is not audio montavo can read: {music}")
    return path.resolve()


def _cues(plan: dict, texts: Sequence[str], fps: float) -> list:
    from .captions import cues_from

    cues = []
    for seg, text in zip(plan["segments"], texts, strict=True):
        begin = seg["out_start"]
        spoken = min(seg["narration"], seg["total"]) / seg["speed"]
        limit = begin + seg["out_frames"] / fps
        cues += cues_from(_engine.caption_cues(text, begin, spoken, limit))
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
        found, _ = _loudness_of(plan_with(level | {"gain": g, "limit": True}))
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


def _loudness_of(plan: dict) -> tuple[float, float]:
    status, _, err, _ = _engine.run(plan["measure_argv"], timeout=600)
    if status != 0:
        raise RenderError(f"ffmpeg could not measure the loudness: {err.strip()[-300:]}")
    # The meter's summary comes last: its integrated loudness, then its true peak.
    found = re.findall(r"^\s*I:\s*(-?[\d.]+|-inf) LUFS", err, re.M)
    peaks = re.findall(r"^\s*Peak:\s*(-?[\d.]+|-inf) dBFS", err, re.M)
    if not found or not peaks:
        raise RenderError("ffmpeg's loudness meter gave no summary")
    return float(found[-1]), float(peaks[-1])


def _cover(video: Path, at: float, dest: Path, work: Path, framing: str, cue: Any,
           style: str | None, position: str, font: str, ffmpeg: str) -> None:  # fmt: skip
    from . import captions as cap

    text_file = None
    if cue is not None and style is not None:
        text_file = work / "cover.ass"
        cap.write_cover(cue, text_file, style, position, font)  # type: ignore[arg-type]
    graph = _engine.frame_graph(framing, str(text_file) if text_file else "")
    status, _, err, _ = _engine.run(
        [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
         "-protocol_whitelist", "file", "-ss", f"{at:.6f}", "-i", str(video),
         "-frames:v", "1", "-filter_complex", graph, "-map", "[vout]", "-q:v", "3",
         "-f", "image2", "-c:v", "mjpeg", str(dest)], timeout=120,
    )  # fmt: skip
    if status != 0:
        raise RenderError(f"ffmpeg could not make the cover: {err.strip()[-300:]}")


# Checks made before any work


def _check_speed(speed: object) -> float:
    try:
        value = float(speed)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise InputError(f"the speed must be a number, not {speed!r}") from None
    if not (math.isfinite(value) and SPEED_MIN <= value <= SPEED_MAX):
        raise InputError(f"the speed must be between {SPEED_MIN:g} and {SPEED_MAX:g}, not {speed}")
    return value


def load_segments(segments: str | os.PathLike[str] | Sequence[dict[str, Any]]) -> list:
    """The segments list, from a file (UTF-8, with or without a byte order mark) or as given."""
    if not isinstance(segments, (str, os.PathLike)):
        if isinstance(segments, (bytes, dict)):
            raise InputError("the segments must be a list, or the path of a segments file")
        return list(segments)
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
    return loaded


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
    def __init__(self, kind: Literal["file", "http", "page"], where: str) -> None:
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
    if parts.scheme == "file":
        if parts.netloc not in ("", "localhost"):
            raise InputError(f"file:// URLs must name a file on this machine: {source}")
        return _local(urllib.parse.unquote(parts.path), source)
    if len(parts.scheme) > 1:  # one letter: a drive, not a scheme
        raise InputError(f"unsupported source {parts.scheme}:// (use a file, http or https)")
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


def probe(path: Path, ffprobe: str = "ffprobe") -> dict[str, Any]:
    """What the source holds; refuses what is not a video ffmpeg can read."""
    argv = [ffprobe, "-v", "error", "-protocol_whitelist", "file", "-show_entries",
            "format=duration,format_name:stream=codec_type,avg_frame_rate,r_frame_rate,duration",
            "-of", "json", str(path)]  # fmt: skip
    status, out, err, _ = _engine.run(argv, timeout=60)
    if status != 0:
        reason = err.strip().splitlines()[-1] if err.strip() else f"exit status {status}"
        raise InputError(f"the source is not a video ffmpeg can read: {path.name} ({reason})")
    info = json.loads(out)
    container = info.get("format", {}).get("format_name", "")
    if not _engine.accepted_container(container, False):
        # A playlist or script names other files, which could be anywhere.
        raise InputError(
            f"the source is not a video file montavo takes: {path.name} is {container or 'unknown'}"
            " (MP4/MOV, Matroska/WebM, MPEG-TS, AVI, FLV, MPEG-PS, Ogg or ASF)"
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
        # r_frame_rate, while avg_frame_rate is the mean of its parts.
        fps = max(_rate(video[0].get("r_frame_rate")), _rate(video[0].get("avg_frame_rate")))
    return {
        "has_video": bool(video),
        "has_audio": any(s.get("codec_type") == "audio" for s in streams),
        "duration": duration,
        "fps": fps,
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
        status, out, err, _ = _engine.run(
            [ffprobe, "-v", "error", "-protocol_whitelist", "file", "-show_entries",
             "format=duration,format_name", "-of", "json", str(path)],
            timeout=60,
        )  # fmt: skip
        fmt = json.loads(out).get("format", {}) if status == 0 else {}
        length = _number(fmt.get("duration"))
        if length <= 0 or not _engine.accepted_container(fmt.get("format_name", ""), True):
            raise SpeechError(f"the speech service gave audio ffmpeg cannot read: {path.name}")
        return length

    with ThreadPoolExecutor(max_workers=8) as pool:
        return list(pool.map(one, audio))


# Narration


@contextlib.contextmanager
def _bundled_speech(voices: Sequence[str]) -> Iterator[str]:
    from .services.speech import SpeechService

    if shutil.which("espeak-ng") is None:
        raise InputError("not found on PATH: espeak-ng (on Debian: apt-get install espeak-ng)")
    with SpeechService() as service:
        for n, voice in enumerate(voices, 1):
            if voice not in service.voices:
                where = n if voices.count(voice) < len(voices) else None
                raise InputError(f"unknown voice {voice!r} (see `espeak-ng --voices`)", where)
        yield service.origin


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
) -> list[Path]:
    """Every narration spoken, each voice's at once; the files in segment order."""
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
        if exc.segment is not None and len(set(voices)) > 1:
            # The client numbers the texts it was given; the creator numbers segments.
            which = [i for i, v in enumerate(voices) if v == voice]
            raise SpeechError(exc.reason, which[exc.segment - 1] + 1,
                              transient=exc.transient) from None  # fmt: skip
        raise
    finally:
        cancel.set()
    return [f for f in files if f is not None]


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


def render(plan: dict, report: _Reporter) -> None:
    total = plan["duration"]
    started = time.monotonic()

    def on_seconds(done: float) -> None:
        fraction = min(1.0, done / total) if total > 0 else 0.0
        elapsed = time.monotonic() - started
        left = elapsed * (1 - fraction) / fraction if fraction > 0.02 else None
        report({"stage": "render", "fraction": fraction, "seconds_left": left})

    log.debug("render: %s", " ".join(plan["argv"]))
    report({"stage": "render", "fraction": 0.0, "seconds_left": None,
            "message": plan["encoder"], "duration": total})  # fmt: skip
    _engine.render(plan["argv"], total, on_seconds)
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
