"""What the studio's areas share: its constants, the refusal of a request, the paths it
opens and the media it lists."""

from __future__ import annotations

import asyncio
import contextlib
import os
import re
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

from starlette.responses import StreamingResponse

STATIC = Path(__file__).with_name("static")
# The page's files, but the page itself: it is served with its token, at "/".
STATIC_FILES = frozenset(p.name for p in STATIC.iterdir() if p.is_file()) - {"index.html"}
TOKEN_HEADER = "x-montavo-token"
VIDEO_TYPES = frozenset({".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".ts", ".flv", ".ogv"})
AUDIO_TYPES = frozenset({".mp3", ".m4a", ".aac", ".wav", ".ogg", ".oga", ".opus", ".flac"})
SEGMENT_TYPES = frozenset({".json"})
HEADERS = {
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    # Another site's page may not even embed the media or results.
    "cross-origin-resource-policy": "same-origin",
    # The page's own scripts only; a pasted media URL may play from its own host.
    "content-security-policy": "default-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob: http: https:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'none'",
}
# A result is whatever its store holds: opened in a tab of its own it runs nothing, in no origin.
RESULT_HEADERS = HEADERS | {"content-security-policy": "sandbox"}
RESULT_TYPES = {".mp4": "video/mp4", ".jpg": "image/jpeg", ".srt": "application/x-subrip",
                ".vtt": "text/vtt; charset=utf-8"}  # fmt: skip
NAME_MAX = 255  # bytes in one name of a folder, on the file systems the studio runs on
PATH_MAX = 4096  # bytes in a whole path, as Linux takes it
MAX_LISTED = 2000
MAX_DEPTH = 6
GZIP_LEAST = 1024  # bytes: a smaller answer is sent as it is
_JOB_ID = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,63}")
_RESULT_NAME = re.compile(r"FINAL_RECAP\.(mp4|jpg|srt|vtt)")
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_WORK_FILE = re.compile(r"/\S*?/montavo-work-[^/\s]+/(\S+)")
_CACHE_KEY = re.compile(r"[0-9a-f]{32}")
# Bumped when what the timeline's cache holds changes.
TIMELINE_VERSION = 2  # 2: shot changes counted from the video's start
MAX_CACHED = 256  # videos whose timeline is kept
PROPOSED_BY = ("cuts", "pauses", "both")
# A fetch that found no server, in the words of the library that tried.
_UNREACHABLE = re.compile(
    r"cannot fetch the video: .*(NewConnectionError|Connection refused|Name or service not known"
    r"|Failed to resolve|Max retries exceeded|timed out|RemoteDisconnected)"
)


class _Stream(StreamingResponse):
    """A streamed answer that calls ``release`` once it has ended, sent whole or not."""

    def __init__(self, content: Any, release: Callable[[], None], **kwargs: Any) -> None:
        super().__init__(content, **kwargs)
        self._release = release

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        try:
            await super().__call__(scope, receive, send)
        finally:
            self._release()


class _Turns:
    """At most ``running`` analyses at once, and ``waiting`` more in line for their turn; past
    those a request is refused with a time to come back."""

    RETRY_AFTER = 5  # seconds

    def __init__(self, running: int, waiting: int) -> None:
        if running < 1 or waiting < 0:
            raise ValueError("analyses_at_once must be at least 1 and analyses_waiting at least 0")
        self.running, self.waiting = running, waiting
        self._now = self._queued = 0
        self._changed = threading.Condition()

    @contextlib.contextmanager
    def turn(self) -> Iterator[None]:
        with self._changed:
            if self._now >= self.running:
                if self._queued >= self.waiting:
                    raise Refused(503, "the studio is reading as many videos as it can at once; "
                                  "try again in a moment",
                                  headers={"retry-after": str(self.RETRY_AFTER)})  # fmt: skip
                self._queued += 1
                try:
                    self._changed.wait_for(lambda: self._now < self.running)
                finally:
                    self._queued -= 1
            self._now += 1
        try:
            yield
        finally:
            with self._changed:
                self._now -= 1
                self._changed.notify()


class _Shared:
    """One source's lock, and how many requests hold it or wait for it."""

    __slots__ = ("lock", "users")

    def __init__(self) -> None:
        self.lock = asyncio.Lock()
        self.users = 0


class Refused(Exception):
    """A request the studio answers with a JSON error."""

    def __init__(self, status: int, message: str, segment: int | None = None,
                 headers: dict[str, str] | None = None) -> None:  # fmt: skip
        super().__init__(message)
        self.status = status
        self.segment = segment
        self.headers = headers


def inside(root: Path, relative: str) -> Path:
    """``relative`` under ``root``, refused when it climbs out of it by ``..``, an absolute
    path or a symbolic link. ``root`` is already resolved."""
    if not isinstance(relative, str) or not relative or "\x00" in relative:
        raise Refused(400, "the path must be a non-empty string")
    parts = relative.split("/")
    if relative.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise Refused(403, "the path must be relative to the folder, without '..'")
    if any(len(os.fsencode(p)) > NAME_MAX for p in parts):
        raise Refused(404, "no such file")
    try:
        real = Path(os.path.realpath(root.joinpath(*parts)))
    except (OSError, ValueError):
        raise Refused(404, "no such file") from None
    if len(os.fsencode(real)) >= PATH_MAX:  # no file has it: looking it up would fail
        raise Refused(404, "no such file")
    if not real.is_relative_to(root):
        raise Refused(403, "the path leads outside the folder")
    return real


def _natural_voices() -> list[dict]:
    """The natural voices installed here that can speak now, with what the page shows of them
    (a Kokoro model's styles each by its own name, ``STEM:STYLE``)."""
    from .. import voices as store

    if not store.can_speak():
        return []
    return [{"name": v.name, "language": v.language, "licence": v.licence,
             "sample_rate": v.sample_rate, "format": v.format, "model": v.stem,
             "default": v.default}
            for v in store.installed()]  # fmt: skip


def _is_natural(voice: str, natural: list[dict]) -> bool:
    """Whether a natural voice listed speaks ``voice``: its name, or its model's alone."""
    return any(voice == v["name"] or (v["default"] and voice == v["model"]) for v in natural)


def result_type(name: str) -> str:
    """A result's content type, by its name alone: its store's word is not taken."""
    return RESULT_TYPES.get(os.path.splitext(name)[1].lower(), "application/octet-stream")


def _kind(name: str) -> str | None:
    suffix = os.path.splitext(name)[1].lower()
    if suffix in VIDEO_TYPES:
        return "video"
    if suffix in AUDIO_TYPES:
        return "audio"
    if suffix in SEGMENT_TYPES:
        return "segments"
    return None


def list_media(root: Path, limit: int = MAX_LISTED) -> list[dict]:
    """The videos, sounds and segments files under ``root``, sorted by path; hidden entries
    and links leading outside are left out."""
    found: list[dict] = []

    def walk(folder: Path, prefix: str, depth: int) -> None:
        try:
            entries = sorted(os.scandir(folder), key=lambda e: e.name)
        except OSError:
            return
        for entry in entries:
            if len(found) >= limit or entry.name.startswith("."):
                continue
            rel = prefix + entry.name
            try:
                real = Path(os.path.realpath(entry.path))
                if not real.is_relative_to(root):
                    continue
                if entry.is_dir():
                    if depth < MAX_DEPTH:
                        walk(real, rel + "/", depth + 1)
                    continue
                kind = _kind(entry.name)
                if kind is not None and entry.is_file():
                    found.append({"path": rel, "kind": kind, "size": entry.stat().st_size})
            except OSError:
                continue

    walk(root, "", 0)
    return found
