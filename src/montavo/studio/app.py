"""The studio: a local web app to choose the stretches, write the narration and render.

It is a Starlette application on the stand-ins' server (so every request passes the same Host
check, deadline and connection cap), with the page's own checks on top:

- files are read only under the media root and the studio's results folder, by relative paths
  without ``..`` that stay inside once symbolic links are followed;
- a request that changes anything or starts work must come from the studio's page: its
  ``Origin`` must be the studio and it must carry the token the page was served with;
- bodies are JSON, at most ``max_body`` bytes.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import json
import math
import os
import re
import secrets
import shutil
import tempfile
import threading
import time
from collections import Counter, OrderedDict
from collections.abc import Awaitable, Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.middleware.gzip import GZipMiddleware
from starlette.requests import ClientDisconnect, Request
from starlette.responses import FileResponse, Response, StreamingResponse
from starlette.routing import BaseRoute, Route

from .. import _engine
from ..errors import DownloadError, InputError, RecapError, RenderError
from ..jobs.trust import WEB_CHOICES, Trust
from ..options import BY_NAME, PAGE, RecapOptions, description
from ..services._http import (
    BodyRefused,
    NotJSON,
    Service,
    json_request_body,
    json_response,
    load_json,
)
from ..storage import MissingObject, RangeNotSatisfiable, Store, is_remote
from . import analysis
from .jobs import FINAL, LocalJobs, QueueJobs, result_files, stored_files
from .projects import ProjectError, Projects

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
PREVIEW_CACHE = 64
GZIP_LEAST = 1024  # bytes: a smaller answer is sent as it is
_JOB_ID = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,63}")
_RESULT_NAME = re.compile(r"FINAL_RECAP\.(mp4|jpg|srt|vtt)")
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_WORK_FILE = re.compile(r"/\S*?/montavo-work-[^/\s]+/(\S+)")
_CACHE_KEY = re.compile(r"[0-9a-f]{32}")
# Bumped when what the timeline's cache holds changes.
TIMELINE_VERSION = 1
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


class Studio(Service):
    """``montavo studio``: serves the page and its API on ``host:port``."""

    server_name = "montavo-studio"

    def __init__(
        self,
        media_root: str | os.PathLike[str],
        out_root: str | os.PathLike[str] | None = None,
        *,
        host: str = "127.0.0.1",
        port: int = 8080,
        broker: str | None = None,
        jobs_at_once: int | None = None,
        time_limit: float | None = 3600.0,
        max_body: int = 1 << 20,
        speech_api: str | None = None,
        speech_protocol: str = "montavo",
        max_waiting: int = 32,
        max_client_streams: int = 8,
        projects_root: str | os.PathLike[str] | None = None,
        analyses_at_once: int = 2,
        analyses_waiting: int = 8,
        web_sources: str = "public",
        verbose: bool = False,
    ) -> None:
        super().__init__(host, port, verbose, secret=None)
        root = Path(media_root).expanduser()
        if not root.is_dir():
            raise InputError(f"the media root is not a folder: {media_root}")
        self.media_root = Path(os.path.realpath(root))
        if web_sources not in WEB_CHOICES:
            raise InputError(f"web_sources must be one of {', '.join(WEB_CHOICES)}")
        self.web_sources = web_sources
        if out_root is None:
            data = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
            out_root = Path(data) / "montavo" / "studio"
        self.store: Store | None = None  # results in object storage
        if is_remote(out_root):
            self.store = Store.parse(out_root)
            self.out_root: Any = self.store.root
        else:
            Path(out_root).mkdir(parents=True, exist_ok=True)
            self.out_root = Path(os.path.realpath(out_root))
        # Beside the results, under names no job id takes (they never start with a dot).
        if projects_root is None:
            data = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
            local = self.out_root if self.store is None else Path(data) / "montavo" / "studio"
            projects_root = local / ".projects"
        self.projects = Projects(Path(projects_root))
        self.cache_root = Path(projects_root).parent / ".timeline"
        self._analysing: dict[str, _Shared] = {}
        self._turns = _Turns(analyses_at_once, analyses_waiting)
        self.broker_url = broker
        self.jobs_at_once = jobs_at_once
        self.time_limit = time_limit
        self.max_body = max_body
        self.speech_api = speech_api
        self.speech_protocol = speech_protocol
        self.max_waiting = max_waiting
        self.max_client_streams = max_client_streams
        self._streams: Counter[str | None] = Counter()  # open event streams by client address
        self._mine: set[str] = set()  # jobs submitted here that may still be waiting
        self._submitting = asyncio.Lock()
        self.token = secrets.token_urlsafe(32)
        self.jobs: LocalJobs | QueueJobs | None = None
        self._speech: Any = None
        self._voices: list[str] = []
        self._listed_voices: list[str] = []  # one name for each voice
        self._natural: list[dict] = []  # the natural voices installed here, as the page lists them
        self._previews: OrderedDict[tuple[str, str], tuple[bytes, float]] = OrderedDict()
        self._previews_lock = threading.Lock()
        self._work: Path | None = None  # the previews' files, while it runs

    # Running

    def start(self) -> Studio:
        if self._server is not None:
            return self
        self._work = Path(tempfile.mkdtemp(prefix="montavo-studio-"))
        if self.jobs is None:
            if self.broker_url:
                self.jobs = QueueJobs(self.broker_url, self.out_root)
            else:
                from ..jobs.batch import default_jobs

                n = self.jobs_at_once or default_jobs()
                # Its own job processes reach what the page may name: the media folder, pasted
                # URLs as far as the operator allows, and the studio's speech service, the only
                # one its key goes to.
                trust = Trust(media_root=self.media_root, buckets=frozenset(),
                              web=self.web_sources, services=frozenset(),  # type: ignore[arg-type]
                              speech_api=self.speech_api, speech_protocol=self.speech_protocol,
                              speech_key=os.environ.get("MONTAVO_SPEECH_KEY") or None)  # fmt: skip
                self.jobs = LocalJobs(self.out_root, n, self.time_limit, trust)
        if self._speech is None and self.speech_api is None:
            from ..services.speech import SpeechService

            self._speech = SpeechService()  # used in this process, not served
            self._voices = sorted(self._speech.voices)
            self._listed_voices = sorted({language for language, _ in _engine.voices()})
            self._natural = _natural_voices()
        super().start()
        return self

    def stop(self) -> None:
        super().stop()
        if self.jobs is not None:
            self.jobs.close()
            self.jobs = None
        if self._work is not None:
            shutil.rmtree(self._work, ignore_errors=True)
            self._work = None
        if self.store is not None:
            self.store.close()

    def error_body(self, message: str) -> dict:
        return {"error": message}

    # Routes

    def routes(self) -> Sequence[BaseRoute]:
        return [
            Route("/", self._page, methods=["GET"]),
            Route("/static/{name}", self._static, methods=["GET"]),
            Route("/media/{path:path}", self._media_file, methods=["GET"]),
            Route("/results/{id}/{name}", self._result_file, methods=["GET"]),
            Route("/api/media", self._media, methods=["GET"]),
            Route("/api/voices", self._voices_list, methods=["GET"]),
            Route("/api/options", self._options, methods=["GET"]),
            Route("/api/check", self._guarded(self._check), methods=["POST"]),
            Route("/api/speech/preview", self._guarded(self._speech_preview), methods=["POST"]),
            Route("/api/frame", self._guarded(self._frame), methods=["POST"]),
            Route("/api/windows", self._guarded(self._windows), methods=["POST"]),
            Route("/api/jobs", self._guarded(self._submit), methods=["POST"]),
            Route("/api/jobs", self._job_list, methods=["GET"]),
            Route("/api/jobs/{id}", self._job, methods=["GET"]),
            Route("/api/jobs/{id}/events", self._events, methods=["GET"]),
            Route("/api/jobs/{id}/project", self._job_project, methods=["GET"]),
            Route("/api/projects", self._project_list, methods=["GET"]),
            Route("/api/projects", self._guarded(self._project_new), methods=["POST"]),
            Route("/api/projects/{id}", self._project, methods=["GET"]),
            Route("/api/projects/{id}", self._guarded(self._project_save), methods=["POST"]),
            Route(
                "/api/projects/{id}/duplicate",
                self._guarded(self._project_duplicate),
                methods=["POST"],
            ),  # fmt: skip
            Route(
                "/api/projects/{id}/delete", self._guarded(self._project_delete), methods=["POST"]
            ),  # fmt: skip
            Route("/api/timeline", self._guarded(self._timeline), methods=["POST"]),
            Route("/api/timeline/{key}/thumbs.jpg", self._thumbs, methods=["GET"]),
            Route("/api/proposals", self._guarded(self._proposals), methods=["POST"]),
        ]

    def _app(self) -> Any:
        """The service's application, with the studio's headers on every answer, refusals
        included."""
        # The page, its files and the API's JSON compressed; GZipMiddleware leaves out video,
        # JPEG, sound and the event streams, which must reach the page as each event is sent.
        inner = GZipMiddleware(super()._app(), minimum_size=GZIP_LEAST, compresslevel=6)
        extra = [(k.encode("ascii"), v.encode("ascii")) for k, v in HEADERS.items()]
        results = [(k.encode("ascii"), v.encode("ascii")) for k, v in RESULT_HEADERS.items()]

        async def app(scope: dict, receive: Any, send: Any) -> None:
            # Refusals under /results/ too: whatever answers there, no script of it runs.
            added = results if scope.get("path", "").startswith("/results/") else extra

            async def sending(message: dict) -> None:
                if message["type"] == "http.response.start":
                    message = dict(message, headers=[*message.get("headers", ()), *added])
                await send(message)

            await inner(scope, receive, sending if scope["type"] == "http" else send)

        return app

    async def _page(self, request: Request) -> Response:
        html = (STATIC / "index.html").read_text(encoding="utf-8")
        html = html.replace("{{TOKEN}}", self.token)
        return Response(html, 200, {"cache-control": "no-store"},
                        media_type="text/html")  # fmt: skip

    async def _static(self, request: Request) -> Response:
        """The page's files, revalidated each time: the same file again is a 304. The tag is
        weak: the bytes sent differ as the answer is compressed or not."""
        import hashlib

        name = request.path_params["name"]
        if name not in STATIC_FILES:
            return json_response(404, self.error_body("not found"))
        types = {".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml"}
        media_type = types.get(os.path.splitext(name)[1], "application/octet-stream")
        content = await run_in_threadpool((STATIC / name).read_bytes)
        tag = f'W/"{hashlib.sha256(content).hexdigest()[:32]}"'
        headers = {"cache-control": "no-cache", "etag": tag}
        asked = request.headers.get("if-none-match", "")
        if tag in (t.strip() for t in asked.split(",")) or asked.strip() == "*":
            return Response(status_code=304, headers=headers)
        return Response(content, 200, headers, media_type=media_type)

    async def _media_file(self, request: Request) -> Response:
        try:
            path = inside(self.media_root, request.path_params["path"])
        except Refused as exc:
            return self._refusal(exc)
        if not path.is_file() or _kind(path.name) is None:
            return json_response(404, self.error_body("no such file"))
        return FileResponse(path)

    async def _result_file(self, request: Request) -> Response:
        job_id, name = request.path_params["id"], request.path_params["name"]
        if not _JOB_ID.fullmatch(job_id) or not _RESULT_NAME.fullmatch(name):
            return json_response(404, self.error_body("no such file"))
        if self.store is not None:
            return await self._stored_file(request, job_id, name)
        try:
            path = inside(self.out_root, f"{job_id}/{name}")
        except Refused as exc:
            return self._refusal(exc)
        if not path.is_file():
            return json_response(404, self.error_body("no such file"))
        return FileResponse(path, media_type=result_type(name))

    async def _stored_file(self, request: Request, job_id: str, name: str) -> Response:
        # Only the files of a whole result: its record is written last and lists them.
        assert self.store is not None
        if name not in await run_in_threadpool(stored_files, self.store, job_id):
            return json_response(404, self.error_body("no such file"))
        try:
            body = await run_in_threadpool(self.store.open, job_id, name,
                                           request.headers.get("range"))  # fmt: skip
        except RangeNotSatisfiable as exc:
            size = "*" if exc.size is None else exc.size
            return Response(status_code=416, headers={"Content-Range": f"bytes */{size}"})
        except MissingObject:
            return json_response(404, self.error_body("no such file"))
        except DownloadError:
            return json_response(502, self.error_body("the results' store cannot be read"))
        headers = body.headers | {"content-type": result_type(name)}
        return _Stream(body, body.close, status_code=body.status, headers=headers)

    async def _media(self, request: Request) -> Response:
        files = await run_in_threadpool(list_media, self.media_root)
        return json_response(200, {"root": self.media_root.name, "files": files})  # fmt: skip

    async def _options(self, request: Request) -> Response:
        return json_response(200, {"options": description()})

    async def _voices_list(self, request: Request) -> Response:
        # Each voice once, by its language's code (the page names the language), then the
        # natural voices by name; a hosted service's voices are not known here.
        listed = self._listed_voices + [v["name"] for v in self._natural]
        return json_response(200, {"voices": listed, "natural": self._natural,
                                   "default": "en-us"})  # fmt: skip

    # Requests that change state or start work

    def _origin_allowed(self, origin: str | None) -> bool:
        if not origin or not origin.startswith("http://"):
            return False
        netloc = origin[len("http://") :]
        return "/" not in netloc and "@" not in netloc and self.host_allowed(netloc)

    def _guarded(
        self, handler: Callable[[Request, Any], Awaitable[Response]]
    ) -> Callable[[Request], Awaitable[Response]]:
        async def guarded(request: Request) -> Response:
            try:
                if not self._origin_allowed(request.headers.get("origin")):
                    raise Refused(403, "the request must come from the studio's own page")
                token = request.headers.get(TOKEN_HEADER, "")
                if not secrets.compare_digest(token.encode(), self.token.encode()):
                    raise Refused(403, "the request must carry the studio's token")
                body = await self._body(request)
                return await handler(request, body)
            except Refused as exc:
                return self._refusal(exc)
            except InputError as exc:
                return self._refusal(Refused(400, exc.reason, exc.segment))
            except ProjectError as exc:
                return self._refusal(Refused(exc.status, str(exc)))
            except ClientDisconnect:
                return Response(status_code=400)

        return guarded

    def _unplaced(self, text: str) -> str:
        """A message as a client may see it: files named by their place under the studio's
        folders, never by where those folders lie on this machine."""
        folders = [(self.media_root, "the media folder")]
        if self.store is None:
            folders.append((self.out_root, "the results folder"))
        if self._work is not None:
            folders.append((self._work, "the studio's working folder"))
        for folder, name in folders:
            text = text.replace(f"{folder}{os.sep}", "").replace(str(folder), name)
        # A job's own working folder, which its engine names in ffmpeg's words.
        return _WORK_FILE.sub(lambda m: m.group(1), text)

    def _plain(self, text: str) -> str:
        """A job's error as the page shows it: a sentence, not a library's internals."""
        if _UNREACHABLE.search(text):
            return ("the video's address could not be reached: check the URL (and that its "
                    "site is up), or put the video in the media folder")  # fmt: skip
        return self._unplaced(text)

    def _refusal(self, exc: Refused) -> Response:
        body: dict[str, Any] = {"error": self._unplaced(str(exc))}
        if exc.segment is not None:
            body["segment"] = exc.segment
        return json_response(exc.status, body, exc.headers)

    async def _body(self, request: Request) -> Any:
        try:
            body = await json_request_body(request, self.max_body)
        except BodyRefused as exc:
            raise Refused(exc.status, str(exc)) from None
        try:
            return load_json(body)
        except ValueError as exc:  # a number past int's digit limit is one too
            told = isinstance(exc, NotJSON)
            raise Refused(400, str(exc) if told else "the body is not valid JSON") from None

    # Checking a job as the page sends it

    def _source(self, source: object) -> str:
        """A media-root file as its real path, or a URL the engine takes as it does from
        ``montavo recap``."""
        from ..engine import classify_source

        if not isinstance(source, str) or not source.strip():
            raise InputError("choose a video first")
        if _URL.match(source):
            if not source.lower().startswith(("http://", "https://")):
                raise InputError("a pasted source must be an http or https URL")
            if self.web_sources == "off":
                raise InputError("this studio takes videos from its media folder only")
            try:
                classify_source(source)
            except ValueError as exc:  # urlsplit's, for a URL it cannot read
                if isinstance(exc, InputError):
                    raise
                raise InputError(f"not a URL montavo can read: {source}") from None
            return source
        path = inside(self.media_root, source)
        if not path.is_file():
            raise InputError(f"no such video in the media folder: {source}")
        return str(path)

    def job_from(self, body: object, *, need_source: bool = True) -> dict:
        """The job JSON a request sends, checked and turned into the jobs' own form. Without
        ``need_source`` a job with no source yet is checked as far as it goes (``source`` is
        then empty)."""
        from ..jobs.model import parse_job

        if not isinstance(body, dict):
            raise Refused(400, "the job must be a JSON object")
        body = {k.replace("-", "_"): v for k, v in body.items()}
        # What the page may set is the creator's choices. Where the studio fetches, speaks and
        # caches is its own configuration, not something a request can point elsewhere.
        unknown = sorted(k for k in body if k not in ("source", "segments") and (
            k not in BY_NAME or PAGE not in BY_NAME[k].where))  # fmt: skip
        if unknown:
            raise Refused(400, f"the studio does not take these options: {', '.join(unknown)}")
        # An unset choice is left out, unless None is a value of its own (loudness off).
        job = {k: v for k, v in body.items()
               if v is not None or k in ("source", "segments") or BY_NAME[k].nullable}  # fmt: skip
        sourceless = not need_source and not body.get("source")
        job["source"] = "none yet" if sourceless else self._source(body.get("source"))
        segments = body.get("segments")
        if isinstance(segments, str):
            path = inside(self.media_root, segments)
            if not path.is_file():
                raise InputError(f"no such segments file in the media folder: {segments}")
            job["segments"] = str(path)
        if isinstance(body.get("music"), str):
            job["music"] = str(inside(self.media_root, body["music"]))
        if self.speech_api is not None:
            job |= {"speech_api": self.speech_api, "speech_protocol": self.speech_protocol}
        parsed = parse_job(job)
        if sourceless:
            parsed["source"] = ""  # checked as far as it goes; never run
        return parsed

    def check_job(self, job: dict) -> dict:
        """The checks ``recap`` makes before any work, on what can be known without fetching:
        the segments, the voice and, for a file, that every stretch lies within it. The first
        fault is refused."""
        summary, faults = self.faults(job)
        if faults:
            raise InputError(faults[0]["error"], faults[0]["segment"])
        return summary

    def faults(self, job: dict) -> tuple[dict, list[dict]]:
        """What ``check_job`` checks, with every fault found: each segment member by member,
        so one fault does not hide the next."""
        from ..engine import MAX_FPS, load_segments, option_faults, probe, segment_faults
        from ..services.speech import MAX_TEXT

        faults: list[dict] = []

        def fault(message: str, segment: int | None = None, field: str | None = None) -> None:
            faults.append({"segment": segment, "field": field, "error": self._unplaced(message)})

        segments = load_segments(job["segments"])
        checked, found = segment_faults(segments)
        if not isinstance(segments, list) or not segments:
            raise found[0].error()  # the refusal of the whole list
        options = RecapOptions.from_mapping(job["options"])
        for f in option_faults(options)[1]:
            fault(f.message, None, f.field)
        for f in found:
            if f.code == "too_long":
                fault(f"the narration is longer than {MAX_TEXT} characters", f.segment, f.field)
            else:
                fault(f.message, f.segment, f.field)
        for n, seg in enumerate(segments, 1):
            self._speech_faults(seg, n, options.voice, fault)
        summary: dict[str, Any] = {"segments": [
            None if s is None else
            {"start": s["start"], "end": s["end"], "length": s["end"] - s["start"]}
            for s in checked
        ]}  # fmt: skip
        if job["source"] and not job["source"].lower().startswith(("http://", "https://")):
            try:
                info = probe(Path(job["source"]))
                if not info["has_video"]:
                    raise InputError("the source has no video stream")
            except InputError as exc:
                fault(exc.reason, None, "source")
                return summary, faults
            fps = min(info["fps"] or 30.0, MAX_FPS)
            known = [(n, s) for n, s in enumerate(checked, 1) if s is not None]
            stretches = [(s["start"], s["end"]) for _, s in known]
            for k, field, _, message in _engine.within_faults(stretches, info["duration"],
                                                               1.0 / fps):  # fmt: skip
                fault(message, known[k - 1][0], field)
            summary["duration"] = info["duration"]
            # As the render refuses it once it has the source, which a job here would find a
            # moment after it starts.
            if options.cover_at is not None and options.cover_at >= info["duration"]:
                fault(f"the cover's time ({options.cover_at:g} s) is past the end of the video "
                      f"({info['duration']:g} s)", None, "cover_at")  # fmt: skip
        return summary, faults

    def _speech_faults(self, seg: object, n: int, voice: str,
                       fault: Callable[..., None]) -> None:  # fmt: skip
        """What the bundled speech service would refuse of a segment's narration."""
        from ..services.speech import MAX_TEXT

        if self._speech is None or not isinstance(seg, dict):
            return
        text = seg.get("voiceover")
        if isinstance(text, str) and text.strip() and len(text) <= MAX_TEXT:
            from ..services.speech import SpeechError as ServiceError

            own = seg.get("voice")
            try:
                self._speech.check_text_voice(text, own if isinstance(own, str) else voice,
                                              "narration")  # fmt: skip
            except ServiceError as exc:
                fault(str(exc), n, "voice" if exc.param == "voice" else "voiceover")

    async def _check(self, request: Request, body: Any) -> Response:
        faults: list[dict] = []
        if isinstance(body, dict):
            # Each option checked by itself, so a wrong one does not hide the segments' faults.
            body = {k.replace("-", "_"): v for k, v in body.items()}
            for key in [k for k in body if k not in ("source", "segments")]:
                option = BY_NAME.get(key)
                if option is None or PAGE not in option.where or body[key] is None:
                    continue
                try:
                    option.check(body[key])
                except InputError as exc:
                    faults.append({"segment": None, "field": key, "error": exc.reason})
                    del body[key]
            # The files named, each a fault of its own field: the source, then the music.
            if body.get("source"):
                try:
                    self._source(body["source"])
                except InputError as exc:
                    faults.append({"segment": None, "field": "source", "error": exc.reason})
                    body["source"] = None
            if isinstance(body.get("music"), str):
                try:
                    music = inside(self.media_root, body["music"])
                except Refused as exc:
                    faults.append({"segment": None, "field": "music",
                                   "error": f"the music must be a file of the media folder: "
                                            f"{exc}"})  # fmt: skip
                    del body["music"]
                else:
                    if not music.is_file():
                        said = f"no such music file in the media folder: {body['music']}"
                        faults.append({"segment": None, "field": "music", "error": said})
                        del body["music"]
            job = self.job_from(body, need_source=False)
        else:
            job = self.job_from(body, need_source=False)
        summary, found = await run_in_threadpool(self.faults, job)
        faults += found
        if faults:
            first = faults[0]
            return json_response(400, {"error": first["error"], "segment": first["segment"],
                                       "faults": faults} | summary)  # fmt: skip
        return json_response(200, {"ok": True} | summary)

    async def _submit(self, request: Request, body: Any) -> Response:
        from ..engine import load_segments
        from ..jobs.model import job_id

        job = self.job_from(body)
        if not isinstance(job["segments"], list):
            # The job carries what was checked, and its id says what it holds, not where.
            job["segments"] = await run_in_threadpool(load_segments, job["segments"])
            job["id"] = job_id({k: v for k, v in job.items() if k != "id"})
        await run_in_threadpool(self.check_job, job)
        assert self.jobs is not None
        # Counted and queued under one lock, so requests at once cannot pass the cap together.
        async with self._submitting:
            waiting = await run_in_threadpool(self._waiting)
            if len(waiting) >= self.max_waiting and job["id"] not in waiting:
                raise Refused(429, f"{len(waiting)} jobs of this studio are waiting or running, "
                              "as many as it takes; try again when one is done")  # fmt: skip
            try:
                await run_in_threadpool(self.jobs.submit, job)
            except RecapError as exc:
                raise Refused(503, f"the job could not be queued: {exc}") from None
            self._mine.add(job["id"])
        return json_response(202, {"id": job["id"]})

    def _waiting(self) -> set[str]:
        """The jobs this studio submitted that have not ended: a shared queue's backlog from
        elsewhere is not the studio's to cap."""
        assert self.jobs is not None
        states = {i: self.jobs.get(i) for i in self._mine}
        unended = ("queued", "running", "retrying", "worker lost")
        self._mine = {i for i, s in states.items() if s is not None and s.get("state") in unended}
        return set(self._mine)

    # Jobs

    def _shown(self, state: dict) -> dict:
        files = []
        if state["state"] == "done":
            files = (stored_files(self.store, state["id"]) if self.store is not None
                     else result_files(self.out_root, state["id"]))  # fmt: skip
        shown = {k: v for k, v in state.items() if k != "version"}
        if isinstance(shown.get("error"), dict) and isinstance(shown["error"].get("message"), str):
            shown["error"] = shown["error"] | {"message": self._plain(shown["error"]["message"])}
        shown["source"] = self._shown_source(state.get("source"))
        shown["result_url"] = f"/results/{state['id']}/{files[0]}" if files else None
        shown["files"] = {os.path.splitext(f)[1][1:]: f"/results/{state['id']}/{f}"
                          for f in files}  # fmt: skip
        return shown

    def _shown_source(self, source: object) -> str | None:
        """A source as the page names it: a URL, or a path in the media folder; never where
        the folder lies on the studio's machine."""
        if not isinstance(source, str) or not source:
            return None
        if source.lower().startswith(("http://", "https://")):
            return source
        path = Path(source)
        return (
            str(path.relative_to(self.media_root))
            if path.is_relative_to(self.media_root)
            else path.name
        )

    async def _job_list(self, request: Request) -> Response:
        assert self.jobs is not None
        states = await run_in_threadpool(self.jobs.all)
        # A result's files may be looked up in a bucket: off the event loop.
        shown = await run_in_threadpool(lambda: [self._shown(s) for s in states[:200]])
        return json_response(200, {"jobs": shown})

    async def _state(self, job_id: str) -> dict | None:
        if not _JOB_ID.fullmatch(job_id):
            return None
        assert self.jobs is not None
        return await run_in_threadpool(self.jobs.get, job_id)

    async def _job(self, request: Request) -> Response:
        state = await self._state(request.path_params["id"])
        if state is None:
            return json_response(404, self.error_body("no such job"))
        return json_response(200, await run_in_threadpool(self._shown, state))

    async def _events(self, request: Request) -> Response:
        """Server-sent events: the job's state each time it changes, until it is done or
        failed (or the page goes away, or the job outlives its time limit)."""
        job_id = request.path_params["id"]
        if await self._state(job_id) is None:
            return json_response(404, self.error_body("no such job"))
        limit = (self.time_limit or 86_400.0) + 60.0
        client = request.client.host if request.client else None
        if self._streams[client] >= self.max_client_streams:
            return json_response(
                429,
                self.error_body(
                    f"at most {self.max_client_streams} event streams at once from one client"
                ),
            )
        # Taken now, with no await since the count was read, and given back when the answer
        # ends, however it ends.
        self._streams[client] += 1

        def release() -> None:
            self._streams[client] -= 1

        async def changes() -> Any:
            seen: object = None
            quiet_since = time.monotonic()
            ends = time.monotonic() + limit
            while time.monotonic() < ends:
                state = await self._state(job_id)
                if state is None:
                    return
                if state.get("version") != seen:
                    seen = state.get("version")
                    quiet_since = time.monotonic()
                    shown = await run_in_threadpool(self._shown, state)
                    yield f"data: {json.dumps(shown)}\n\n".encode()
                    if state["state"] in FINAL:
                        return
                elif time.monotonic() - quiet_since > 15:
                    quiet_since = time.monotonic()
                    yield b": still working\n\n"  # keeps proxies from closing the stream
                await asyncio.sleep(0.2)

        headers = {"cache-control": "no-store", "x-accel-buffering": "no"}
        return _Stream(changes(), release, headers=headers, media_type="text/event-stream")

    # Previews

    def _speak(self, text: str, voice: str) -> tuple[bytes, float, str]:
        key = (voice, text)
        with self._previews_lock:  # requests run in threads at once
            if key in self._previews:
                self._previews.move_to_end(key)
                return self._previews[key]
        from ..engine import measure
        from ..engine.voice import spoken

        work = Path(tempfile.mkdtemp(dir=self._work))
        kind = "audio/mpeg"
        try:
            if _is_natural(voice, self._natural):
                from ..engine.report import Reporter
                from ..engine.voice import speak_here

                try:
                    path = speak_here([spoken(text)], [voice], work, Reporter(None))[0][0]
                except RecapError as exc:
                    raise Refused(503, getattr(exc, "reason", str(exc))) from None
                audio, kind = path.read_bytes(), "audio/wav"
            elif self._speech is not None:
                from ..services.speech import SpeechError as ServiceError

                try:
                    said = spoken(text)  # emoji shown, never said
                    self._speech.check_text_voice(said, voice, "text")
                    audio = self._speech.synthesise(said, voice)
                except ServiceError as exc:
                    raise Refused(exc.status if exc.status < 500 else 503, str(exc)) from None
                path = work / "preview.mp3"
                path.write_bytes(audio)
            else:
                from .. import narration

                assert self.speech_api is not None
                path = narration.speak_all(
                    [text], voice=voice, api=self.speech_api, protocol=self.speech_protocol,
                    workdir=work, api_key=os.environ.get("MONTAVO_SPEECH_KEY") or None,
                )[0]  # fmt: skip
                audio = path.read_bytes()
            seconds = measure([path], "ffprobe")[0]
        finally:
            shutil.rmtree(work, ignore_errors=True)
        with self._previews_lock:
            self._previews[key] = (audio, seconds, kind)
            while len(self._previews) > PREVIEW_CACHE:
                self._previews.popitem(last=False)
        return audio, seconds, kind

    async def _speech_preview(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, 'send {"text": ..., "voice": ...}')
        text, voice = body.get("text"), body.get("voice", "en-us")
        if not isinstance(text, str) or not text.strip() or not isinstance(voice, str):
            raise Refused(400, "text must be a non-empty string and voice a voice name")
        from ..engine.voice import spoken

        if not spoken(text).strip():
            raise Refused(400, "the narration holds only emoji or pictographs, which a voice "
                          "does not say")  # fmt: skip
        natural = _is_natural(voice, self._natural)
        if self._voices and voice not in self._voices and not natural:
            raise Refused(400, f"unknown voice {voice!r}")
        audio, seconds, kind = await run_in_threadpool(self._speak, text, voice)
        headers = {"x-montavo-seconds": f"{seconds:.3f}", "cache-control": "no-store"}
        return Response(audio, 200, headers, media_type=kind)

    def _still(self, source: str, info: dict, at: float, opts: RecapOptions,
               caption: str | None, recap: Any = None) -> bytes:  # fmt: skip
        from .. import captions as cap
        from ..engine import cover, probed, subject_in
        from ..engine.borders import picture_of

        canvas = cap.canvas_of(opts)
        look = cap.look_of(opts) if opts.captions is not None else None
        framing = opts.framing
        cue = None
        if caption and look is not None:
            cues = cap.cues_from(_engine.caption_cues(caption, 0.0, 3.0, 3.0,
                                                      **canvas.phrasing(look)))  # fmt: skip
            cue = cues[0] if cues else None
        work = Path(tempfile.mkdtemp(dir=self._work))
        try:
            dest = work / "frame.jpg"
            video = probed(Path(source), info)
            if not opts.keep_borders:  # the picture the render frames, inside its borders
                video = dataclasses.replace(video, picture=picture_of(video, work))
            # auto: the window the render gives that moment, from the range the render reads
            # for the recap's own stretches, so the two agree.
            reads = _auto_reads(video, opts, recap)
            centre = subject_in(video, at, reads, work) if framing == "auto" else None
            # A seek into the last frames of some files finds nothing to decode: then a
            # second earlier.
            for when in (at, max(0.0, at - 1.0), 0.0):
                cover(Path(source), when, dest, work, framing, cue, look,
                      opts.captions_position, opts.captions_font, "ffmpeg", centre,
                      canvas=canvas, picture=video.crop)  # fmt: skip
                if dest.is_file():
                    return dest.read_bytes()
            raise RenderError("ffmpeg found no frame to show in the video")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    async def _frame(self, request: Request, body: Any) -> Response:
        """A still of the vertical frame at a time, framed and captioned as the render will."""
        if not isinstance(body, dict):
            raise Refused(400, "the request must be a JSON object")
        source = self._source(body.get("source"))
        if source.lower().startswith(("http://", "https://")):
            raise Refused(400, "a still can be shown for a video of the media folder only")
        from ..engine import probe

        info = await run_in_threadpool(probe, Path(source))  # the media check every source passes
        at = body.get("at", 0.0)
        if not isinstance(at, int | float) or isinstance(at, bool) or not math.isfinite(at):
            raise Refused(400, "'at' must be a time in seconds")
        # At or past the end there is no frame to seek to: the last one is shown.
        if info["duration"] > 0:
            at = min(at, max(0.0, info["duration"] - 1.0 / (info["fps"] or 30.0)))
        # The rest are the recap's options, as the page sets them: the still is framed and
        # captioned as the render will be.
        given = {
            k: v
            for k, v in body.items()
            if k not in ("source", "at", "caption", "segments", "narrations")
        }
        opts = RecapOptions.from_mapping(given, PAGE)
        caption = body.get("caption")
        if caption is not None and not isinstance(caption, str):
            raise Refused(400, "'caption' must be a string")
        try:
            jpeg = await run_in_threadpool(self._still, source, info, max(float(at), 0.0), opts,
                                           caption, (body.get("segments"),
                                                     body.get("narrations")))  # fmt: skip
        except RecapError as exc:
            raise Refused(422, str(exc)) from None
        return Response(jpeg, 200, {"cache-control": "no-store"},
                        media_type="image/jpeg")  # fmt: skip

    async def _windows(self, request: Request, body: Any) -> Response:
        """Where the render's window lies in the source, segment by segment and shot by shot,
        for the page to draw over its player."""
        if not isinstance(body, dict):
            raise Refused(400, "the request must be a JSON object")
        source = self._source(body.get("source"))
        if source.lower().startswith(("http://", "https://")):
            raise Refused(400, "the windows can be shown for a video of the media folder only")
        segments = body.get("segments")
        if not isinstance(segments, list):
            raise Refused(400, "'segments' must be the list of segments")
        from ..engine import probe

        info = await run_in_threadpool(probe, Path(source))  # the media check every source passes
        if not info["has_video"]:
            raise InputError("the source has no video stream")
        # The body of a still may be sent as it is: its moment and caption change no window.
        given = {k: v for k, v in body.items()
                 if k not in ("source", "at", "caption", "segments", "narrations")}  # fmt: skip
        opts = RecapOptions.from_mapping(given, PAGE)

        def found() -> dict:
            from .windows import windows

            work = Path(tempfile.mkdtemp(dir=self._work))
            try:
                return windows(Path(source), info, opts, segments, body.get("narrations"), work)
            finally:
                shutil.rmtree(work, ignore_errors=True)

        try:
            made = await run_in_threadpool(found)
        except RecapError as exc:
            raise Refused(422, str(exc)) from None
        return json_response(200, made, {"cache-control": "no-store"})

    # Projects

    async def _project_list(self, request: Request) -> Response:
        return json_response(200, {"projects": await run_in_threadpool(self.projects.all)})

    async def _project(self, request: Request) -> Response:
        try:
            project = await run_in_threadpool(self.projects.get, request.path_params["id"])
        except ProjectError as exc:
            return self._refusal(Refused(exc.status, str(exc)))
        return json_response(200, project)

    async def _project_new(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, "a project must be a JSON object")
        return json_response(201, await run_in_threadpool(self.projects.save, None, body))

    async def _project_save(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, "a project must be a JSON object")
        project_id = request.path_params["id"]
        return json_response(200, await run_in_threadpool(self.projects.save, project_id, body))

    async def _project_duplicate(self, request: Request, body: Any) -> Response:
        project = await run_in_threadpool(self.projects.duplicate, request.path_params["id"])
        return json_response(201, project)

    async def _project_delete(self, request: Request, body: Any) -> Response:
        await run_in_threadpool(self.projects.delete, request.path_params["id"])
        return json_response(200, {"deleted": request.path_params["id"]})

    def _record(self, job_id: str) -> dict | None:
        from ..jobs.runner import read_record

        if self.store is not None:
            return self.store.record(job_id)
        return read_record(self.out_root / job_id)

    async def _job_project(self, request: Request) -> Response:
        """A past job as a project to edit: its video, segments and the page's settings."""
        job_id = request.path_params["id"]
        record = None
        if _JOB_ID.fullmatch(job_id):
            record = await run_in_threadpool(self._record, job_id)
        job = record.get("job") if isinstance(record, dict) else None
        if not isinstance(job, dict):
            return json_response(404, self.error_body("no such job, or it keeps no segments"))
        # Only a list the record holds: a path it names may lead anywhere on this machine.
        segments = job.get("segments")
        if not isinstance(segments, list):
            segments = []
        options = {}
        for key, value in (job.get("options") or {}).items():
            option = BY_NAME.get(key)
            if option is None or PAGE not in option.where:
                continue
            if option.kind == "path" and isinstance(value, str):
                value = self._shown_source(value)
            options[key] = value
        return json_response(200, {"name": f"job {job_id[:8]}", "job": job_id,
                                   "source": self._shown_source(job.get("source")),
                                   "segments": segments, "options": options})  # fmt: skip

    # The timeline

    def _analysed(self, source: str) -> tuple[Path, dict, Path]:
        """The media-checked file of a source, what probe says of it, and its cache folder
        (named by the file, its size and time, so an edited file is analysed again)."""
        import hashlib

        from ..engine import probe

        found = self._source(source)
        if found.lower().startswith(("http://", "https://")):
            raise Refused(400, "the timeline is made for a video of the media folder only")
        path = Path(found)
        info = probe(path)  # the media check every source passes
        if not info["has_video"]:
            raise InputError("the source has no video stream")
        if not info["duration"] > 0:
            raise InputError(f"{path.name} has no length ffmpeg can tell")
        stat = path.stat()
        key = hashlib.sha256(
            f"{TIMELINE_VERSION}\0{path}\0{stat.st_size}\0{stat.st_mtime_ns}".encode()
        ).hexdigest()[:32]
        return path, info, self.cache_root / key

    def _cached(self, folder: Path, name: str, make: Callable[[Path], dict]) -> dict:
        done = folder / name
        if done.is_file():
            try:
                made = json.loads(done.read_text(encoding="utf-8"))
                os.utime(folder)  # opened lately: the last to be dropped
                return made
            except (OSError, ValueError):
                pass
        with self._turns.turn():  # a cached answer waits for no turn
            folder.mkdir(parents=True, exist_ok=True)
            work = Path(tempfile.mkdtemp(dir=folder, prefix=".work-"))
            try:
                made = make(work)
                part = work / name
                part.write_text(json.dumps(made), encoding="utf-8")
                os.replace(part, done)
                self._prune_cache(keep=folder)
                return made
            finally:
                shutil.rmtree(work, ignore_errors=True)

    def _prune_cache(self, keep: Path) -> None:
        """The timelines of the videos opened least lately are dropped past ``MAX_CACHED``."""
        try:
            folders = [p for p in self.cache_root.iterdir() if _CACHE_KEY.fullmatch(p.name)]
        except OSError:
            return
        if len(folders) <= MAX_CACHED:
            return
        folders.sort(key=lambda p: p.stat().st_mtime if p.exists() else 0)
        for old in folders[: len(folders) - MAX_CACHED]:
            if old != keep:
                shutil.rmtree(old, ignore_errors=True)

    def timeline(self, source: str) -> dict:
        path, info, folder = self._analysed(source)

        def make(work: Path) -> dict:
            thumbs = analysis.thumbnails(path, work / "thumbs.jpg", info["duration"])
            os.replace(work / "thumbs.jpg", folder / "thumbs.jpg")
            shown = (analysis.peaks(path, work, info["duration"]) if info["has_audio"]
                     else [])  # fmt: skip
            return {"duration": info["duration"], "fps": info["fps"], "thumbs": thumbs,
                    "peaks": shown, "peaks_per_second": analysis.PEAKS_PER_SECOND}  # fmt: skip

        made = self._cached(folder, "timeline.json", make)
        made["thumbs"]["url"] = f"/api/timeline/{folder.name}/thumbs.jpg"
        return made

    def proposals(self, source: str, by: str = "both") -> dict:
        path, info, folder = self._analysed(source)

        def make(work: Path) -> dict:
            cuts = analysis.shot_changes(path, info["duration"])
            quiet = (analysis.silences(path, duration=info["duration"]) if info["has_audio"]
                     else [])  # fmt: skip
            return {"cuts": cuts, "silences": quiet}

        made = self._cached(folder, "proposals.json", make)
        cuts = made["cuts"] if by in ("cuts", "both") else []
        pauses = made["silences"] if by in ("pauses", "both") else []
        return made | {"segments": propose(cuts, info["duration"], pauses=pauses), "by": by}

    async def _one_at_a_time(self, source: object, work: Callable[[str], dict]) -> dict:
        # Two requests for one video (the page asks again while it is made) wait for one run.
        # A source's lock is kept only while it is held or waited for, so the table stays small.
        key = f"{work.__name__}\0{source}"
        shared = self._analysing.get(key)
        if shared is None:
            shared = self._analysing[key] = _Shared()
        shared.users += 1
        try:
            async with shared.lock:
                try:
                    return await run_in_threadpool(work, source)  # type: ignore[arg-type]
                except RenderError as exc:
                    raise Refused(422, f"{exc}. Is the file whole? Try another video.") from None
        finally:
            shared.users -= 1
            if not shared.users:
                del self._analysing[key]

    async def _timeline(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, 'send {"source": ...}')
        return json_response(200, await self._one_at_a_time(body.get("source"), self.timeline))

    async def _proposals(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, 'send {"source": ...}')
        by = body.get("by", "both")
        if by not in PROPOSED_BY:
            raise Refused(400, f"'by' must be one of {', '.join(PROPOSED_BY)}: where the "
                          "stretches are cut, at the shot changes, the pauses or both")  # fmt: skip

        def proposals(source: str) -> dict:
            return self.proposals(source, by)

        # Ways of cutting share one run for the video: its analyses are the same.
        proposals.__name__ = "proposals"
        return json_response(200, await self._one_at_a_time(body.get("source"), proposals))

    async def _thumbs(self, request: Request) -> Response:
        key = request.path_params["key"]
        path = self.cache_root / key / "thumbs.jpg"
        if not _CACHE_KEY.fullmatch(key) or not path.is_file():
            return json_response(404, self.error_body("no such file"))
        return FileResponse(path, media_type="image/jpeg",
                            headers={"cache-control": "private, max-age=86400"})  # fmt: skip


def propose(cuts: Sequence[float], duration: float, shortest: float = 1.0,
            pauses: Sequence[Sequence[float]] = ()) -> list[dict]:  # fmt: skip
    """A segment for each shot: from one cut to the next, leaving out shots too short to
    narrate; each shot split again at its ``pauses`` (start, end). Times are written as the
    segments file writes them.

    A shot is split at a pause's edges, the pause itself left out: each stretch then holds the
    speech it recaps from its first word to its last, with no dead air the recap would play
    first. A pause splits only where the speech on both sides of it, within the shot, lasts
    ``shortest`` at least, so no stretch is too short to narrate; one that reaches the shot's
    start or end (a silent shot, a pause at a cut) leaves the shot whole."""
    bounds = [0.0, *[c for c in cuts if 0 < c < duration], duration]
    quiet = sorted((float(s), float(e)) for s, e in pauses if e > s)
    stretches = []
    for a, b in zip(bounds, bounds[1:], strict=False):
        if b - a < shortest:
            continue
        at = a
        for s, e in quiet:
            if s - at >= shortest and b - e >= shortest:
                stretches.append((at, s))
                at = e
        stretches.append((at, b))
    return [{"start": f"{a:.3f}", "end": f"{b:.3f}", "voiceover": ""}
            for a, b in stretches]  # fmt: skip


__all__ = ["Refused", "Studio", "inside", "list_media", "propose"]


def _auto_reads(video: Any, opts: RecapOptions, recap: Any) -> list[tuple[float, float]]:
    """The stretches of the page's segments that the render frames by ``auto``, as it reads
    them (start, seconds), laid out with the narrations' lengths the page has measured. None
    when the segments do not yet pass the checks: the still is then of the shot around it."""
    segments, narrations = recap if isinstance(recap, tuple) else (None, None)
    if not isinstance(segments, list) or not segments:
        return []
    try:
        checked = _engine.check_segments(segments)
    except (RecapError, ValueError, TypeError):
        return []
    if not isinstance(narrations, list) or len(narrations) != len(checked):
        narrations = [None] * len(checked)
    lengths = [float(n) if isinstance(n, int | float) and not isinstance(n, bool)
               and math.isfinite(n) and n >= 0 else 0.0 for n in narrations]  # fmt: skip
    from ..engine import plan

    stretches = [(seg["start"], seg["end"], length, seg.get("speed", opts.speed))
                 for seg, length in zip(checked, lengths, strict=True)]  # fmt: skip
    try:
        layouts = plan.lay_out(stretches, opts.overflow, video.duration, video.source_fps,
                               video.fps)  # fmt: skip
    except (RecapError, ValueError):
        return []
    return [(layout.start, layout.take) for seg, layout in zip(checked, layouts, strict=True)
            if seg.get("framing", opts.framing) == "auto"]  # fmt: skip
