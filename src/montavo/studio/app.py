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
import os
import secrets
import shutil
import tempfile
import threading
from collections import Counter, OrderedDict
from collections.abc import Awaitable, Callable, Sequence
from pathlib import Path
from typing import Any

from starlette.middleware.gzip import GZipMiddleware
from starlette.requests import ClientDisconnect, Request
from starlette.responses import Response
from starlette.routing import BaseRoute

from .. import _engine
from ..errors import InputError
from ..jobs.trust import WEB_CHOICES, Trust
from ..services._http import (
    BodyRefused,
    NotJSON,
    Service,
    json_request_body,
    json_response,
    load_json,
)
from ..storage import Store, is_remote
from .common import (
    _UNREACHABLE,
    _URL,
    _WORK_FILE,
    GZIP_LEAST,
    HEADERS,
    RESULT_HEADERS,
    TOKEN_HEADER,
    Refused,
    _natural_voices,
    _Shared,
    _Turns,
    inside,
    list_media,
)
from .files import FilesArea
from .job_routes import JobsArea
from .jobs import LocalJobs, QueueJobs
from .previews import PreviewsArea
from .project_routes import ProjectsArea
from .projects import ProjectError, Projects
from .timeline import TimelineArea, propose


class Studio(FilesArea, JobsArea, ProjectsArea, TimelineArea, PreviewsArea, Service):
    """``montavo studio``: serves the page and its API on ``host:port``."""

    server_name = "montavo-studio"

    def routes(self) -> Sequence[BaseRoute]:
        return [*self.file_routes(), *self.job_routes(), *self.project_routes(),
                *self.timeline_routes(), *self.preview_routes()]  # fmt: skip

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


__all__ = ["Refused", "Studio", "inside", "list_media", "propose"]
