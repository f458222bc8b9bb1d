"""Facts of media files and of the machine: the one media check (``probe``), a narration's
length, and whether the hardware H.264 encoder works here."""

from __future__ import annotations

import contextlib
import json
import logging
import math
import os
import shutil
import socket
import tempfile
import threading
from collections import OrderedDict
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .. import _engine
from ..errors import InputError, SpeechError
from .commands import Commands

log = logging.getLogger("montavo")

MAX_FPS = 60.0
PLAUSIBLE_FPS = 240.0  # above it, a "frame rate" is a time base
HARDWARE_ENCODER = "h264_nvenc"


def probe(
    path: Path, ffprobe: str = "ffprobe", *, audio: bool = False, what: str = "the source"
) -> dict[str, Any]:
    """The one media check: what a file holds, and a refusal unless it is a media file in a
    container montavo takes (video containers, or with ``audio`` sound ones). Every ffmpeg run
    opens only files that passed it, and limits each input to those demuxers besides."""
    kind = "sound" if audio else "video"
    status, out, err, _ = _engine.run(Commands(ffprobe=ffprobe).probe(path).argv, timeout=60)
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
        if fps > _engine.SOURCE_FPS_MAX and not audio:
            # The mean is no time base: frames that many a second would be decoded, and made
            # where the source has fewer, by the analysis and the render alike.
            raise InputError(
                f"{what} runs at {fps:g} frames a second on average; montavo takes at most "
                f"{_engine.SOURCE_FPS_MAX:g}: {path.name}"
            )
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


@dataclass
class Probed:
    """A source that passed ``probe``, as the engine renders it."""

    video: Path
    duration: float
    fps: float  # the result's
    source_fps: float
    width: int
    height: int
    # The picture inside black borders (width, height, x, y), once found; None: the frame.
    picture: tuple[int, int, int, int] | None = None

    @property
    def seen(self) -> tuple[int, int]:
        """The size of what is framed: the picture inside the borders, or the whole frame."""
        return (self.picture[0], self.picture[1]) if self.picture else (self.width, self.height)

    @property
    def crop(self) -> str:
        """The crop to that picture as the engine's graphs take it; empty for the frame."""
        return ":".join(map(str, self.picture)) if self.picture else ""


def probed(video: Path, info: dict[str, Any]) -> Probed:
    source_fps = info["fps"] or 30.0
    return Probed(video, info["duration"], min(source_fps, MAX_FPS), source_fps, info["width"],
                  info["height"])  # fmt: skip


def measure(audio: Sequence[Path], ffprobe: str = "ffprobe") -> list[float]:
    """Each narration's length in seconds; a ``SpeechError`` for audio ffmpeg cannot read."""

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


# The hardware encoder


def hardware_encoder(ffmpeg: str = "ffmpeg") -> tuple[bool, str]:
    """Whether the hardware H.264 encoder works here, and why not. Found out with a one-frame
    encode once per machine (since it booted) and ffmpeg build, kept in the process and in the
    user's cache, so a run does not pay the try each time."""
    cached = _engine.hardware_cache()
    if cached is not None and cached[0] == ffmpeg:
        return cached[1], cached[2]
    key = _build_key(ffmpeg)
    answer = _read_answer(key) if key else None
    if answer is None:
        answer = _try_hardware(ffmpeg)
        if key:
            _keep_answer(key, answer)
    usable, reason = answer
    _engine.hardware_cache((ffmpeg, usable, reason))
    if not usable:
        log.debug("hardware encoder %s not used: %s", HARDWARE_ENCODER, reason)
    return usable, reason


def _try_hardware(ffmpeg: str) -> tuple[bool, str]:
    try:
        status, _, err, timed_out = _engine.run(
            Commands(ffmpeg).hardware_test(HARDWARE_ENCODER).argv, timeout=30
        )
    except OSError as exc:
        status, err, timed_out = 127, str(exc), False
    lines = err.strip().splitlines()
    reason = "" if status == 0 else (lines[-1] if lines else f"exit status {status}")
    if timed_out:
        reason = "the one-frame probe took longer than 30 s"
    return status == 0 and not timed_out, reason


def _build_key(ffmpeg: str) -> str | None:
    """This machine since its boot, this ffmpeg program as it is on disk and the encoder asked
    for: a driver, a device or an ffmpeg installed since makes another key. The host's name
    besides the boot: a cache folder shared between machines keeps each machine's own."""
    program = shutil.which(ffmpeg)
    try:
        boot = Path("/proc/sys/kernel/random/boot_id").read_text(encoding="ascii").strip()
        st = os.stat(program) if program else None
    except OSError:
        return None
    if st is None or not boot:
        return None
    host = socket.gethostname()
    return (f"{boot}:{host}:{HARDWARE_ENCODER}:{os.path.realpath(program)}:{st.st_size}:"  # type: ignore[arg-type]
            f"{st.st_mtime_ns}:{st.st_ino}")  # fmt: skip


def hardware_failed(ffmpeg: str, reason: str) -> None:
    """A real render with the hardware encoder failed where its one-frame test passed (a
    session limit, a device gone): the answer kept says so, and the next runs go to libx264
    without the try."""
    answer = (False, reason or "the hardware encoder failed in a render")
    _engine.hardware_cache((ffmpeg, *answer))
    key = _build_key(ffmpeg)
    if key:
        _keep_answer(key, answer)


def answers_file() -> Path:
    """``$XDG_CACHE_HOME/montavo/hardware.json``, or ``~/.cache/montavo/hardware.json``: beside
    the narrations' cache (not imported for it: the speech client is slow to load)."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    # The XDG rules say to ignore a relative path.
    root = Path(base) if os.path.isabs(base) else Path.home() / ".cache"
    return root / "montavo" / "hardware.json"


def _read_answer(key: str) -> tuple[bool, str] | None:
    with contextlib.suppress(OSError, ValueError, TypeError, KeyError):
        found = json.loads(answers_file().read_text(encoding="utf-8")).get(key)
        if found is not None:
            return bool(found["usable"]), str(found["reason"])
    return None


def _keep_answer(key: str, answer: tuple[bool, str]) -> None:
    # Whole or not at all: a reader never meets half a file. Only this boot's answers stay.
    path = answers_file()
    boot = key.split(":", 1)[0]
    with contextlib.suppress(OSError, ValueError):
        try:
            kept = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            kept = {}
        kept = {k: v for k, v in kept.items() if isinstance(k, str) and k.startswith(boot)}
        kept[key] = {"usable": answer[0], "reason": answer[1]}
        path.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".hardware.")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(kept, f)
            os.replace(tmp, path)
        except OSError:
            os.unlink(tmp)
            raise


class FileCache:
    """What was found in a file, kept for the last ``kept`` keys: each key begins with the
    file's path, size and change time, so an edited file is looked at again. Made outside
    the lock: two threads may find the same at once, and the first kept stays."""

    def __init__(self, kept: int) -> None:
        self.kept = kept
        self._found: OrderedDict[tuple, Any] = OrderedDict()
        self._lock = threading.Lock()

    @staticmethod
    def key(path: Path, *more: Any) -> tuple:
        st = os.stat(path)
        return (str(Path(path).resolve()), st.st_size, st.st_mtime_ns, *more)

    def get(self, key: tuple, make: Callable[[], Any]) -> Any:
        with self._lock:
            if key in self._found:
                self._found.move_to_end(key)
                return self._found[key]
        found = make()
        with self._lock:
            self._found[key] = found
            while len(self._found) > self.kept:
                self._found.popitem(last=False)
        return found
