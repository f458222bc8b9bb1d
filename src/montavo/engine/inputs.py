"""What a recap is given, checked before any work: the segments (from a file or as a list),
the output folder, where the source comes from and the options that look at the machine. Every
fault is a value (its segment, its field, a code and the sentence); the command raises the
first, the studio and the job model show them all."""

from __future__ import annotations

import json
import os
import shutil
import urllib.parse
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

from .. import _engine
from ..errors import InputError
from ..options import RecapOptions

# As many stretches as one render is planned for; a larger recap is a job for several.
MAX_SEGMENTS = 1000

WEB_VIDEO_SITES = ("youtube.com", "youtu.be", "youtube-nocookie.com", "vimeo.com",
                   "dailymotion.com", "twitch.tv", "tiktok.com")  # fmt: skip


@dataclass(frozen=True)
class Fault:
    """One fault of a recap's inputs. ``segment``: its 1-based number, or None for the whole;
    ``field``: the member's or the option's name, or None; ``code``: what kind of fault, for
    programs ("missing", "type", "time", "order", "range", ...); ``message``: for people."""

    segment: int | None
    field: str | None
    code: str
    message: str

    def error(self) -> InputError:
        return InputError(self.message, self.segment)


def segment_faults(segments: object) -> tuple[list[dict | None], list[Fault]]:
    """Every segment checked, member by member: each as the engine reads it (times in seconds,
    its own options), or None where its times are at fault; and every fault found, in order."""
    checked, found = _engine.segment_faults(segments)
    faults = [Fault(*f) for f in found]
    faults += _text_faults(segments)
    faults.sort(key=lambda f: f.segment or 0)
    return checked, faults


def check_segments(segments: object) -> list[dict]:
    """The segments as the engine reads them; the first fault raised as ``InputError``."""
    checked = _engine.check_segments(segments)  # the first fault, in the order it is met
    for fault in _text_faults(segments):
        raise fault.error()
    return checked


def _text_faults(segments: object) -> list[Fault]:
    from ..services.speech import MAX_TEXT
    from .voice import spoken

    faults = []
    for n, seg in enumerate(segments if isinstance(segments, list) else [], 1):
        text = seg.get("voiceover") if isinstance(seg, dict) else None
        if isinstance(text, str) and len(text) > MAX_TEXT:
            faults.append(
                Fault(
                    n,
                    "voiceover",
                    "too_long",
                    f"the narration is {len(text)} "
                    f"characters long; a speech request takes at most {MAX_TEXT}",
                )
            )
        elif isinstance(text, str) and text.strip() and not spoken(text).strip():
            faults.append(Fault(n, "voiceover", "unspoken", "the narration holds only emoji or "
                                "pictographs, which a voice does not say"))  # fmt: skip
        # Refused here, with its segment, rather than once the narration has been spoken.
        shown = seg.get("caption") if isinstance(seg, dict) else None
        if isinstance(shown, str) and len(shown) > _engine.CAPTION_MAX_CHARS:
            faults.append(
                Fault(
                    n,
                    "caption",
                    "too_long",
                    f"the caption is {len(shown)} "
                    f"characters long; a caption takes at most "
                    f"{_engine.CAPTION_MAX_CHARS}",
                )
            )
    return faults


@dataclass
class Checked:
    """What the options' checks that need the machine found: the music file and the cover's
    time, ready for the render."""

    music: Path | None
    cover_at: float | None


def option_faults(opts: RecapOptions) -> tuple[Checked, list[Fault]]:
    """The checks of a recap's options that look at the machine: the programs, the captions
    font and the music file. The values themselves were checked when ``opts`` was made."""
    from .. import captions as cap

    faults = []
    for name in ("ffmpeg", "ffprobe"):
        program = getattr(opts, name)
        if shutil.which(program) is None:
            faults.append(Fault(None, name, "missing", f"not found on PATH: {program} "
                                "(on Debian: apt-get install ffmpeg)"))  # fmt: skip
    if faults:
        return Checked(None, opts.cover_at), faults  # nothing else can be looked at
    if opts.captions is not None:
        try:
            cap.check_font(opts.captions_font)
        except InputError as exc:
            faults.append(Fault(None, "captions_font", "font", exc.reason))
    music = None
    if opts.music is not None:
        try:
            music = _check_music(opts.music, opts.ffprobe)
        except InputError as exc:
            faults.append(Fault(None, "music", "media", exc.reason))
    return Checked(music, opts.cover_at), faults


def check_options(opts: RecapOptions) -> Checked:
    checked, faults = option_faults(opts)
    if faults:
        raise faults[0].error()
    return checked


def _check_music(music: str | os.PathLike[str], ffprobe: str) -> Path:
    from .media import probe

    path = Path(music).expanduser()
    if not path.is_file():
        raise InputError(f"no such music file: {music}")
    info = probe(path, ffprobe, audio=True, what="the music file")
    if not info["has_audio"]:
        raise InputError(f"the music file holds no sound: {music}")
    return path.resolve()


def load_segments(segments: str | os.PathLike[str] | Sequence[dict[str, Any]]) -> list:
    """The segments list, from a file (UTF-8, with or without a byte order mark) or as given,
    at most ``MAX_SEGMENTS`` of them: as the command, the studio and the jobs read them
    (``recap --exact`` reads them with ``load_exact_segments``)."""
    if not isinstance(segments, (str, os.PathLike)):
        if isinstance(segments, (bytes, dict)):
            raise InputError("the segments must be a list, or the path of a segments file")
        return check_count(list(segments))
    path = os.fspath(segments)
    loaded = _read_json(path, byte_order_mark=True)
    if not isinstance(loaded, list):
        kind = {dict: "an object", str: "a string"}.get(type(loaded), "a single value")
        raise InputError(f"segments file must hold a JSON array of segments, not {kind}: {path}")
    return check_count(loaded)


def load_exact_segments(path: str) -> list[dict]:
    """The segments file as ``recap --exact`` reads it: checked the way the compatibility
    pipeline will read it (UTF-8 without a byte order mark, the three members as strings), so
    the command refuses in one line what the pipeline would fail on."""
    segments = _read_json(path, byte_order_mark=False)
    if not isinstance(segments, list):
        raise InputError(
            f"segments file must hold a JSON array of segments, not {type(segments).__name__}: "
            f"{path}"
        )
    for n, seg in enumerate(segments, 1):
        if not isinstance(seg, dict):
            raise InputError(f"segment {n} is not an object: {path}")
        for key in ("start", "end", "voiceover"):
            if key not in seg:
                raise InputError(f"segment {n} has no {key!r}: {path}")
            if not isinstance(seg[key], str):
                raise InputError(f"segment {n}: {key!r} must be a string: {path}")
        if "\0" in seg["start"] + seg["end"] + seg["voiceover"]:
            raise InputError(f"segment {n} holds a NUL character: {path}")
    return segments


def _read_json(path: str, *, byte_order_mark: bool) -> Any:
    try:
        raw = Path(path).read_bytes()
    except FileNotFoundError:
        raise InputError(f"segments file not found: {path}") from None
    except IsADirectoryError:
        raise InputError(f"segments file is a directory: {path}") from None
    except OSError as exc:
        raise InputError(f"cannot read the segments file {path}: {exc.strerror}") from None
    try:
        text = raw.decode("utf-8-sig" if byte_order_mark else "utf-8")
    except UnicodeDecodeError as exc:
        raise InputError(
            f"segments file is not UTF-8 text: {path} (byte {exc.start} is not UTF-8)"
        ) from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise InputError(
            f"segments file is not valid JSON: {path}: {exc.msg} at line {exc.lineno} "
            f"column {exc.colno}"
        ) from None
    except RecursionError:
        raise InputError(f"segments file nests too deeply: {path}") from None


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


@dataclass(frozen=True)
class Source:
    """Where the video comes from: a local file (its real path), a media URL, a web video page
    or an object in a bucket."""

    kind: Literal["file", "http", "page", "s3"]
    where: str


def classify_source(source: str | os.PathLike[str]) -> Source:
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
            return Source("page", source)
        return Source("http", source)
    if parts.scheme.lower() == "s3":
        from ..storage import check_object

        check_object(source)
        return Source("s3", source)
    if parts.scheme == "file":
        if parts.netloc not in ("", "localhost"):
            raise InputError(f"file:// URLs must name a file on this machine: {source}")
        return _local(urllib.parse.unquote(parts.path), source)
    if len(parts.scheme) > 1:  # one letter: a drive, not a scheme
        raise InputError(f"unsupported source {parts.scheme}:// (use a file, http, https or s3)")
    return _local(source, source)


def _local(path: str, shown: str) -> Source:
    p = Path(path).expanduser()
    if not p.exists():
        raise InputError(f"no such video file: {shown}")
    if not p.is_file():
        raise InputError(f"the source is not a file: {shown}")
    if not os.access(p, os.R_OK):
        raise InputError(f"the video file cannot be read: {shown}")
    return Source("file", str(p.resolve()))
