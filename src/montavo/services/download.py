"""Stand-in for the video download service.

It speaks the protocol the native client expects:

- ``GET /ajax/download.php?format=1080&url=<video>`` starts a job and answers
  ``{"success": true, "id": ..., "progress_url": ...}``;
- ``GET <progress_url>`` answers ``{"success": ..., "progress": <tenths of a percent>, ...}``
  and, once the job is done, ``"download_url"``;
- ``GET <download_url>`` serves the finished file.

These paths follow ``origin``, which holds the service's secret when it has one. A video is
taken from a local file path or a ``file://`` URL (only inside the media root the service was
given, and only the files it was told of when it was told of some), from a plain ``http(s)`` URL
of a media file, or, when the optional ``montavo[youtube]`` extra (yt-dlp) is installed, from
YouTube and other web video pages. Whatever it takes must be a video in a media container, as
ffprobe sees it. Jobs run in background threads under random ids, each within a wall-clock
deadline; only the files of the service's own jobs are served, and the bytes they keep are
capped.
"""

from __future__ import annotations

import argparse
import errno
import http.client
import importlib.util
import logging
import os
import secrets
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import urllib.parse
from collections.abc import Callable, Collection, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, BinaryIO

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import FileResponse, Response
from starlette.routing import BaseRoute, Route

from .. import ytdlp
from ..reach import is_public_address
from ._http import Service, json_response

log = logging.getLogger("montavo.services.download")

CHUNK = 1 << 16
MAX_REDIRECTS = 5
REDIRECTS = (301, 302, 303, 307, 308)
PROBE_TIMEOUT = 30.0

# Pages of these sites are never media files themselves: they go straight to yt-dlp.
WEB_VIDEO_SITES = ("youtube.com", "youtu.be", "youtube-nocookie.com", "vimeo.com",
                   "dailymotion.com", "twitch.tv", "tiktok.com")  # fmt: skip
NEEDS_YTDLP = "videos of web pages need yt-dlp: pip install 'montavo[youtube]'"
# ffmpeg's demuxers for media containers; playlists (hls), concat scripts and the like are not
# among them, since they make ffmpeg read other files. The engine takes the same list
# (accepted_container in native/engine/plan.cpp); the stand-in does not load the engine.
CONTAINERS = "mov,matroska,mpegts,mpeg,avi,flv,asf,ogg"
NOT_MEDIA = "not a video in a media container (MP4, MOV, Matroska, WebM, MPEG-TS, AVI or the like)"
CANNOT_FETCH = "cannot fetch the video"
PRIVATE = "the URL leads to a loopback, private or link-local address, which this service refuses"


def ytdlp_installed() -> bool:
    return importlib.util.find_spec("yt_dlp") is not None


def is_web_video_site(host: str) -> bool:
    host = host.lower().rstrip(".")
    return any(host == site or host.endswith("." + site) for site in WEB_VIDEO_SITES)


class FetchError(Exception):
    """A video that cannot be taken; the message is shown to the client."""

    def __init__(self, message: str, status: int = 200) -> None:
        super().__init__(message)
        # 200 for a video refused under the protocol, 4xx for a request that is not one.
        self.status = status


class PrivateTarget(FetchError):
    """A URL that leads where the service refuses to go."""

    def __init__(self) -> None:
        super().__init__(PRIVATE)


@dataclass
class Job:
    id: str
    source: str
    directory: Path
    progress: int = 0  # tenths of a percent
    state: str = "queued"  # queued, fetching, done, failed
    error: str = ""
    file_name: str = ""
    kept: int = 0  # bytes of its files, counted against the service's cap
    lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def answer(self, origin: str) -> dict:
        with self.lock:
            out: dict = {
                "success": self.state != "failed",
                "progress": self.progress,
                "text": self.state,
            }
            if self.state == "failed":
                out["error"] = self.error
            if self.state == "done":
                name = urllib.parse.quote(self.file_name, safe="")
                out["download_url"] = f"{origin}/files/{self.id}/{name}"
            return out


class DownloadService(Service):
    """The stand-in service. ``media_root`` bounds which local files it may read (none without
    one); ``files``, when given, are the only local files it takes."""

    server_name = "montavo-download"

    def __init__(
        self,
        media_root: str | os.PathLike[str] | None = None,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        files: Collection[str | os.PathLike[str]] | None = None,
        max_jobs: int = 256,
        max_bytes: int = 4 << 30,
        max_total_bytes: int = 16 << 30,
        fetch_timeout: float = 30.0,
        job_deadline: float = 600.0,
        ytdlp: str = "auto",
        allow_private_targets: bool | None = None,
        secret: bool | str | None = True,
        request_timeout: float = 30.0,
        max_connections: int = 256,
        max_client_connections: int | None = None,
        verbose: bool = False,
    ) -> None:
        """``ytdlp``: "auto" uses yt-dlp for web video sites and for pages that are not media
        files, "always" for every http(s) URL, "never" not at all. ``allow_private_targets``:
        whether http(s) URLs may lead to loopback, private and link-local addresses; by default
        only when the service listens on a loopback address."""
        super().__init__(
            host,
            port,
            verbose,
            secret=secret,
            request_timeout=request_timeout,
            max_connections=max_connections,
            max_client_connections=max_client_connections,
        )
        self.media_root = Path(media_root).resolve() if media_root is not None else None
        if files is not None and self.media_root is None:
            raise ValueError("files need a media root")
        self.files = None if files is None else frozenset(Path(f).resolve() for f in files)
        self.max_jobs = max_jobs
        self.max_bytes = max_bytes
        self.max_total_bytes = max_total_bytes
        self.fetch_timeout = fetch_timeout
        self.job_deadline = job_deadline
        if ytdlp not in ("auto", "always", "never"):
            raise ValueError(f"ytdlp must be auto, always or never, not {ytdlp!r}")
        self.ytdlp = ytdlp
        self.allow_private_targets = allow_private_targets
        # Found once, so a caller's later PATH changes do not reach the service.
        self.ffprobe = shutil.which("ffprobe")
        if not self.ffprobe:
            raise RuntimeError("the download service needs ffprobe (ffmpeg) on PATH")
        self.jobs: dict[str, Job] = {}
        self._kept = 0
        self._jobs_lock = threading.Lock()
        self._workdir: tempfile.TemporaryDirectory[str] | None = None
        self._stopping = threading.Event()

    def error_body(self, message: str) -> dict:
        return {"success": False, "error": message}

    @property
    def refuses_private_targets(self) -> bool:
        if self.allow_private_targets is None:
            return not self.listens_on_loopback
        return not self.allow_private_targets

    def start(self) -> DownloadService:
        if self._workdir is None:
            self._workdir = tempfile.TemporaryDirectory(prefix="montavo-download-")
            self._stopping = threading.Event()
        super().start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        super().stop()
        if self._workdir is not None:
            self._workdir.cleanup()
            self._workdir = None
        with self._jobs_lock:
            self.jobs.clear()
            self._kept = 0

    # Jobs

    def new_job(self, source: str) -> Job:
        kind, where, opened = self._take(source)
        try:
            with self._jobs_lock:
                self._evict_finished()
                if len(self.jobs) >= self.max_jobs:
                    raise OverflowError("too many jobs")
                job_id = secrets.token_hex(12)
                if self._workdir is None:
                    raise RuntimeError("the service is not running")
                directory = Path(self._workdir.name) / job_id
                directory.mkdir()
                job = Job(job_id, source, directory)
                self.jobs[job_id] = job
        except BaseException:
            if opened is not None:
                opened.close()
            raise
        threading.Thread(
            target=self._run, args=(job, kind, where, opened), name="montavo-download-job",
            daemon=True,
        ).start()  # fmt: skip
        return job

    def _evict_finished(self, need_bytes: int = 0, keep: Job | None = None) -> None:
        """The oldest finished jobs and their files make room, at the job limit or for
        ``need_bytes`` more; jobs still running are never dropped. Called with the jobs lock
        held."""
        for job_id in list(self.jobs):
            if len(self.jobs) < self.max_jobs and self._kept + need_bytes <= self.max_total_bytes:
                return
            job = self.jobs[job_id]
            if job is keep:
                continue
            with job.lock:
                finished = job.state in ("done", "failed")
            if finished:
                self._release(job)
                del self.jobs[job_id]
                shutil.rmtree(job.directory, ignore_errors=True)

    def _release(self, job: Job) -> None:
        """Called with the jobs lock held."""
        if self.jobs.get(job.id) is job:  # not after stop(), which forgets them all
            self._kept -= job.kept
        job.kept = 0

    def _reserve(self, job: Job, size: int) -> None:
        with self._jobs_lock:
            if self._kept + size > self.max_total_bytes:
                self._evict_finished(size, keep=job)
            if self._kept + size > self.max_total_bytes:
                raise FetchError("the service has no room for more videos now, try again later")
            self._kept += size
            job.kept += size

    def classify(self, source: str) -> tuple[str, str]:
        """Which backend takes the source; refuses what none can take."""
        kind, where, opened = self._take(source)
        if opened is not None:
            opened.close()
        return kind, where

    def _take(self, source: str) -> tuple[str, str, BinaryIO | None]:
        """The backend for a source and, for a local file, the file opened and checked."""
        if "\0" in source:
            raise FetchError("the url parameter holds a NUL character", 400)
        try:
            parsed = urllib.parse.urlsplit(source)
            parsed.port  # noqa: B018 - raises for a port that is not a number
        except ValueError:
            raise FetchError("the url parameter is not a URL that can be read", 400) from None
        if parsed.scheme in ("http", "https"):
            if not parsed.hostname:
                raise FetchError("the URL names no host")
            wants_ytdlp = self.ytdlp == "always" or (
                self.ytdlp == "auto" and is_web_video_site(parsed.hostname)
            )
            if wants_ytdlp:
                if not ytdlp_installed():
                    raise FetchError(NEEDS_YTDLP)
                return "ytdlp", source, None
            return "http", source, None
        if parsed.scheme == "file":
            if parsed.netloc not in ("", "localhost"):
                raise FetchError("file:// URLs must name a file on this machine")
            path, opened = self._open_local(urllib.parse.unquote(parsed.path))
            return "file", str(path), opened
        if parsed.scheme == "":
            path, opened = self._open_local(source)
            return "file", str(path), opened
        raise FetchError(f"unsupported URL scheme {parsed.scheme!r}")

    def _open_local(self, raw: str) -> tuple[Path, BinaryIO]:
        """Opens a file inside the media root without following a link in its last part, then
        checks the file that is open: a swapped name cannot lead it elsewhere."""
        if self.media_root is None:
            raise FetchError("local files are not served: the service has no media root")
        if "\0" in raw:
            raise FetchError("the url parameter holds a NUL character", 400)
        path = Path(raw)
        if not path.is_absolute():
            path = self.media_root / path
        try:
            path = path.resolve()
        except (OSError, RuntimeError):
            raise FetchError("no such file in the media root") from None
        if not path.is_relative_to(self.media_root):
            raise FetchError("the file is outside the media root")
        if self.files is not None and path not in self.files:
            raise FetchError("this service takes only the file it was started for")
        flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
        try:
            fd = os.open(path, flags)
        except OSError as exc:
            if exc.errno == errno.ELOOP:
                raise FetchError("the file is outside the media root") from None
            raise FetchError("no such file in the media root") from None
        opened = os.fdopen(fd, "rb")
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise FetchError("no such file in the media root")
            real = self._real_path(fd, path)
            if not real.is_relative_to(self.media_root) or (
                self.files is not None and real not in self.files
            ):
                raise FetchError("the file is outside the media root")
            self._check_container(f"/dev/fd/{fd}", pass_fds=(fd,))
        except BaseException:
            opened.close()
            raise
        return path, opened

    @staticmethod
    def _real_path(fd: int, opened_as: Path) -> Path:
        proc = Path(f"/proc/self/fd/{fd}")
        if proc.exists():
            return Path(os.readlink(proc))
        # Without /proc: the name must still lead to the very file that is open.
        here, there = os.fstat(fd), os.stat(opened_as, follow_symlinks=False)
        if (here.st_dev, here.st_ino) != (there.st_dev, there.st_ino):
            return Path("/")
        return opened_as

    def _check_container(self, target: str, pass_fds: Sequence[int] = ()) -> None:
        """Refuses what ffprobe does not read as a media container: only local files, and only
        the container demuxers, so nothing the file names is opened."""
        assert self.ffprobe is not None
        command = [
            self.ffprobe, "-v", "error", "-protocol_whitelist", "file",
            "-format_whitelist", CONTAINERS, "-show_entries", "format=format_name",
            "-of", "default=noprint_wrappers=1:nokey=1", target,
        ]  # fmt: skip
        try:
            done = subprocess.run(
                command,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=PROBE_TIMEOUT,
                pass_fds=tuple(pass_fds),
            )
        except subprocess.TimeoutExpired:
            raise FetchError(NOT_MEDIA) from None
        if done.returncode != 0 or not done.stdout.strip():
            raise FetchError(NOT_MEDIA)

    def _run(self, job: Job, kind: str, where: str, opened: BinaryIO | None) -> None:
        with job.lock:
            job.state = "fetching"
        deadline = time.monotonic() + self.job_deadline
        try:
            if kind == "file":
                assert opened is not None
                with opened:
                    self._copy_local(job, opened, Path(where), deadline)
            elif kind == "ytdlp":
                self._fetch_ytdlp(job, where, deadline)
                self._check_container(str(job.directory / job.file_name))
            else:
                self._fetch_http(job, where, deadline)
                self._check_container(str(job.directory / job.file_name))
        except Exception as exc:  # the job reports every failure to its poller
            if isinstance(exc, FetchError):
                message = str(exc)
            else:
                # Details such as local paths and errno texts stay here.
                log.warning("job %s failed: %r", job.id, exc)
                message = "the download failed"
            with self._jobs_lock:
                self._release(job)
            shutil.rmtree(job.directory, ignore_errors=True)
            with job.lock:
                job.state = "failed"
                job.progress = 0
                job.error = message
                job.file_name = ""
            return
        with job.lock:
            job.progress = 1000
            job.state = "done"

    def _set_progress(self, job: Job, done: int, total: int | None) -> None:
        if total:
            with job.lock:
                job.progress = min(999, done * 1000 // total)

    def _check_time(self, deadline: float) -> float:
        """The seconds left for the job; fails it once there are none."""
        if self._stopping.is_set():
            raise FetchError("the service stopped")
        left = deadline - time.monotonic()
        if left <= 0:
            raise FetchError(f"the download took longer than {self.job_deadline:g} seconds")
        return left

    def _stream(
        self,
        job: Job,
        read: Callable[[int], bytes],
        total: int | None,
        name: str,
        deadline: float,
        before_read: Callable[[float], None] = lambda left: None,
    ) -> None:
        dest = job.directory / name
        done = 0
        with open(dest, "wb") as out:
            while True:
                before_read(self._check_time(deadline))
                chunk = read(CHUNK)
                if not chunk:
                    break
                done += len(chunk)
                if done > self.max_bytes:
                    raise FetchError("the video is larger than this service accepts")
                self._reserve(job, len(chunk))
                out.write(chunk)
                self._set_progress(job, done, total)
        if total is not None and done != total:
            raise FetchError(f"the download was cut short: {done} of {total} bytes")
        with job.lock:
            job.file_name = name

    def _copy_local(self, job: Job, src: BinaryIO, path: Path, deadline: float) -> None:
        size = os.fstat(src.fileno()).st_size
        self._stream(job, src.read, size, "video" + (path.suffix or ".mp4"), deadline)

    # http(s)

    def _resolve(self, host: str, port: int) -> list:
        """The addresses of a host, refused when one is not public and the service says so."""
        try:
            found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except (OSError, UnicodeError):
            raise FetchError(CANNOT_FETCH) from None
        if self.refuses_private_targets and not all(
            is_public_address(info[4][0]) for info in found
        ):
            raise PrivateTarget
        return found

    def _connect(self, address: tuple[str, int], timeout: Any, source: Any = None) -> socket.socket:
        """Connects only to addresses that passed the checks, so a name that resolves again
        to somewhere else gains nothing."""
        found = self._resolve(*address)
        for family, kind, proto, _, sockaddr in found:
            sock = socket.socket(family, kind, proto)
            sock.settimeout(timeout)
            try:
                sock.connect(sockaddr)
            except OSError:
                sock.close()
                continue
            return sock
        raise FetchError(CANNOT_FETCH)

    def _http_target(self, url: str, hop: int) -> tuple[str, str, int, str]:
        try:
            parts = urllib.parse.urlsplit(url)
            port = parts.port
        except ValueError:
            raise FetchError(f"{CANNOT_FETCH}: a URL that cannot be read") from None
        if parts.scheme not in ("http", "https"):
            what = "a redirect to a URL" if hop else "a URL"
            raise FetchError(f"{CANNOT_FETCH}: {what} that is not http(s)")
        if not parts.hostname:
            raise FetchError("the URL names no host")
        try:
            host = parts.hostname.encode("idna").decode("ascii")
        except UnicodeError:
            raise FetchError(f"{CANNOT_FETCH}: a host name that cannot be used") from None
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        target = urllib.parse.quote(target, safe="!$&'()*+,/:;=?@[]~%")
        return parts.scheme, host, port or (443 if parts.scheme == "https" else 80), target

    def _open_http(
        self, url: str, deadline: float
    ) -> tuple[http.client.HTTPConnection, Any, socket.socket]:
        """The answer to a GET of the URL, after at most MAX_REDIRECTS redirects, each one
        to http(s) and checked as the first URL is."""
        for hop in range(MAX_REDIRECTS + 1):
            scheme, host, port, target = self._http_target(url, hop)
            left = self._check_time(deadline)
            factory = (
                http.client.HTTPSConnection if scheme == "https" else http.client.HTTPConnection
            )
            conn = factory(host, port, timeout=min(self.fetch_timeout, left))
            conn._create_connection = self._connect  # type: ignore[attr-defined]
            try:
                conn.request("GET", target, headers={"User-Agent": "montavo-standin"})
                # Kept for the read time-outs: the answer may take the socket from conn.
                sock = conn.sock
                resp = conn.getresponse()
            except FetchError:
                conn.close()
                raise
            except (OSError, http.client.HTTPException, ValueError):
                conn.close()
                raise FetchError(CANNOT_FETCH) from None
            if resp.status in REDIRECTS:
                location = resp.getheader("Location")
                conn.close()
                if not location:
                    raise FetchError(f"{CANNOT_FETCH}: a redirect without a target")
                url = urllib.parse.urljoin(url, location)
                continue
            if resp.status != 200:
                conn.close()
                raise FetchError(f"{CANNOT_FETCH}: the server answered HTTP {resp.status}")
            return conn, resp, sock
        raise FetchError(f"{CANNOT_FETCH}: too many redirects")

    def _fetch_http(self, job: Job, url: str, deadline: float) -> None:
        conn, resp, sock = self._open_http(url, deadline)
        try:
            ctype = resp.msg.get_content_type()
            if not (ctype.startswith(("video/", "audio/")) or ctype == "application/octet-stream"):
                if self.ytdlp == "auto" and ytdlp_installed():
                    conn.close()
                    self._fetch_ytdlp(job, url, deadline)
                    return
                hint = f"; {NEEDS_YTDLP}" if self.ytdlp == "auto" else ""
                raise FetchError(f"not a media file ({ctype}){hint}")
            length = resp.getheader("Content-Length")
            total = int(length) if length and length.isdigit() else None
            suffix = Path(urllib.parse.urlsplit(url).path).suffix or ".mp4"

            def before_read(left: float) -> None:
                if not resp.isclosed():  # a whole answer closes its socket
                    sock.settimeout(min(self.fetch_timeout, left))

            broken = []

            def read(n: int) -> bytes:
                try:
                    # One read from the socket at most, so the deadline is looked at between.
                    return resp.read1(n)
                except http.client.IncompleteRead as exc:
                    broken.append(exc)
                    return exc.partial
                except TimeoutError:
                    self._check_time(deadline)  # a read cut short by the deadline says so
                    raise FetchError(CANNOT_FETCH) from None
                except (OSError, http.client.HTTPException):
                    raise FetchError(CANNOT_FETCH) from None

            self._stream(job, read, total, "video" + suffix, deadline, before_read)
            if broken:  # a chunked answer that stopped short
                raise FetchError("the download was cut short")
        finally:
            resp.close()
            conn.close()

    # yt-dlp

    def _fetch_ytdlp(self, job: Job, url: str, deadline: float) -> None:
        try:
            import yt_dlp  # type: ignore[import-untyped]
        except ImportError:
            raise FetchError(NEEDS_YTDLP) from None
        refused = threading.Event()

        def connect(address: tuple[str, int], timeout: Any, source: Any = None) -> socket.socket:
            # To yt-dlp every failure is a connection that failed; a refusal is remembered, as
            # yt-dlp would tell of it only as a page or a file it could not fetch.
            try:
                return self._connect(address, timeout, source)
            except PrivateTarget:
                refused.set()
                raise ConnectionRefusedError(PRIVATE) from None
            except FetchError as exc:
                raise OSError(str(exc)) from None

        def progress(d: dict) -> None:
            self._check_time(deadline)
            if d.get("status") == "downloading":
                total = d.get("total_bytes") or d.get("total_bytes_estimate")
                self._set_progress(job, int(d.get("downloaded_bytes") or 0), int(total or 0))

        with self._jobs_lock:
            room = self.max_total_bytes - self._kept
        options = ytdlp.options(str(job.directory / "video.%(ext)s"), progress,
                                self.fetch_timeout, max(0, min(self.max_bytes, room)))  # fmt: skip
        try:
            # yt-dlp resolves names and follows links itself: when the service refuses private
            # targets, each of its connections goes through the same check as a direct URL's.
            if self.refuses_private_targets:
                ydl = ytdlp.guarded(options, connect)
            else:
                ydl = yt_dlp.YoutubeDL(options)
            with ydl:
                ydl.extract_info(url, download=True)
        except yt_dlp.utils.DownloadError as exc:
            if refused.is_set():
                raise PrivateTarget from None
            raise FetchError(f"yt-dlp could not fetch the video: {ytdlp.message(exc)}") from None
        if refused.is_set():
            raise PrivateTarget
        self._check_time(deadline)
        made = sorted(p.name for p in job.directory.glob("video.*") if not p.name.endswith(".part"))
        if not made:
            raise FetchError("yt-dlp wrote no video file")
        self._reserve(job, sum(p.stat().st_size for p in job.directory.iterdir()))
        with job.lock:
            job.file_name = made[0]

    def job(self, job_id: str) -> Job | None:
        with self._jobs_lock:
            return self.jobs.get(job_id)

    # HTTP

    def routes(self) -> Sequence[BaseRoute]:
        return [
            Route("/ajax/download.php", self._start_job, methods=["GET"]),
            Route("/ajax/progress.php", self._progress, methods=["GET"]),
            Route("/files/{job_id}/{name}", self._file, methods=["GET"]),
        ]

    async def _start_job(self, request: Request) -> Response:
        if request.method == "HEAD":
            # Starting a job is no answer to a question about it.
            return json_response(405, self.error_body("use GET"), {"allow": "GET"})
        urls = request.query_params.getlist("url")
        url = urls[0] if urls else ""
        if not url:
            return json_response(400, self.error_body("the url parameter is missing"))
        try:
            job = await run_in_threadpool(self.new_job, url)
        except FetchError as exc:
            return json_response(exc.status, self.error_body(str(exc)))
        except OverflowError:
            return json_response(503, self.error_body("too many jobs, try again later"))
        progress_url = f"{self.origin}/ajax/progress.php?id={job.id}"
        return json_response(200, {"success": True, "id": job.id, "progress_url": progress_url})

    async def _progress(self, request: Request) -> Response:
        job = self.job(request.query_params.get("id", ""))
        if job is None:
            return json_response(404, {"success": False, "progress": 0, "error": "unknown job"})
        return json_response(200, job.answer(self.origin))

    async def _file(self, request: Request) -> Response:
        job = self.job(request.path_params["job_id"])
        if job is not None:
            with job.lock:
                ready = job.state == "done" and request.path_params["name"] == job.file_name
                path = job.directory / job.file_name
            if ready and path.is_file():
                return FileResponse(path, media_type="video/mp4")
        return json_response(404, self.error_body("no such file"))


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Run the stand-in video download service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument(
        "--media-root", help="directory local videos may come from (default: no local files)"
    )
    parser.add_argument(
        "--allow-private-targets",
        action="store_true",
        help="on an address other machines reach, still fetch URLs that lead to loopback, "
        "private or link-local addresses",
    )
    args = parser.parse_args(argv)
    DownloadService(
        args.media_root,
        args.host,
        args.port,
        allow_private_targets=True if args.allow_private_targets else None,
        secret=False,
        verbose=True,
    ).serve_until_interrupted("download")


if __name__ == "__main__":
    main()
