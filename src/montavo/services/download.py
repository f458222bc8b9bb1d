"""Stand-in for the video download service.

It speaks the protocol the native client expects:

- ``GET /ajax/download.php?format=1080&url=<video>`` starts a job and answers
  ``{"success": true, "id": ..., "progress_url": ...}``;
- ``GET <progress_url>`` answers ``{"success": ..., "progress": <tenths of a percent>, ...}``
  and, once the job is done, ``"download_url"``;
- ``GET <download_url>`` serves the finished file.

A video is taken from a local file path or a ``file://`` URL (both only inside the media root
the service was given), from a plain ``http(s)`` URL of a media file, or, when the optional
``montavo[youtube]`` extra (yt-dlp) is installed, from YouTube and other web video pages. Jobs
run in background threads; job ids are random, and only the files of the service's own jobs are
served.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import re
import secrets
import shutil
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from ._http import JSONHandler, Service

CHUNK = 1 << 16

# Pages of these sites are never media files themselves: they go straight to yt-dlp.
WEB_VIDEO_SITES = ("youtube.com", "youtu.be", "youtube-nocookie.com", "vimeo.com",
                   "dailymotion.com", "twitch.tv", "tiktok.com")  # fmt: skip
NEEDS_YTDLP = "videos of web pages need yt-dlp: pip install 'montavo[youtube]'"


def ytdlp_installed() -> bool:
    return importlib.util.find_spec("yt_dlp") is not None


def is_web_video_site(host: str) -> bool:
    host = host.lower().rstrip(".")
    return any(host == site or host.endswith("." + site) for site in WEB_VIDEO_SITES)


class FetchError(Exception):
    """A video that cannot be taken; the message is shown to the client."""


@dataclass
class Job:
    id: str
    source: str
    directory: Path
    progress: int = 0  # tenths of a percent
    state: str = "queued"  # queued, fetching, done, failed
    error: str = ""
    file_name: str = ""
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
                out["download_url"] = f"{origin}/files/{self.id}/{self.file_name}"
            return out


class DownloadService(Service):
    """The stand-in service. ``media_root`` bounds which local files it may read."""

    def __init__(
        self,
        media_root: str | os.PathLike[str] | None = None,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        max_jobs: int = 256,
        max_bytes: int = 4 << 30,
        fetch_timeout: float = 30.0,
        ytdlp: str = "auto",
        verbose: bool = False,
    ) -> None:
        """``ytdlp``: "auto" uses yt-dlp for web video sites and for pages that are not media
        files, "always" for every http(s) URL, "never" not at all."""
        super().__init__(host, port, verbose)
        self.media_root = Path(media_root).resolve() if media_root is not None else None
        self.max_jobs = max_jobs
        self.max_bytes = max_bytes
        self.fetch_timeout = fetch_timeout
        if ytdlp not in ("auto", "always", "never"):
            raise ValueError(f"ytdlp must be auto, always or never, not {ytdlp!r}")
        self.ytdlp = ytdlp
        self.jobs: dict[str, Job] = {}
        self._jobs_lock = threading.Lock()
        self._workdir: tempfile.TemporaryDirectory[str] | None = None

    handler: type[JSONHandler]  # set below

    def start(self) -> DownloadService:
        if self._workdir is None:
            self._workdir = tempfile.TemporaryDirectory(prefix="montavo-download-")
        super().start()
        return self

    def stop(self) -> None:
        super().stop()
        if self._workdir is not None:
            self._workdir.cleanup()
            self._workdir = None
        with self._jobs_lock:
            self.jobs.clear()

    # Jobs

    def new_job(self, source: str) -> Job:
        kind, where = self.classify(source)
        with self._jobs_lock:
            self._evict_finished()
            if len(self.jobs) >= self.max_jobs:
                raise OverflowError("too many jobs")
            job_id = secrets.token_hex(12)
            assert self._workdir is not None
            directory = Path(self._workdir.name) / job_id
            directory.mkdir()
            job = Job(job_id, source, directory)
            self.jobs[job_id] = job
        threading.Thread(target=self._run, args=(job, kind, where), daemon=True).start()
        return job

    def _evict_finished(self) -> None:
        """At the job limit, the oldest finished jobs and their files make room; jobs still
        running are never dropped. Called with the jobs lock held."""
        for job_id in list(self.jobs):
            if len(self.jobs) < self.max_jobs:
                return
            job = self.jobs[job_id]
            with job.lock:
                finished = job.state in ("done", "failed")
            if finished:
                del self.jobs[job_id]
                shutil.rmtree(job.directory, ignore_errors=True)

    def classify(self, source: str) -> tuple[str, str]:
        """Which backend takes the source; refuses what none can take."""
        parsed = urllib.parse.urlsplit(source)
        if parsed.scheme in ("http", "https"):
            if not parsed.hostname:
                raise FetchError("the URL names no host")
            wants_ytdlp = self.ytdlp == "always" or (
                self.ytdlp == "auto" and is_web_video_site(parsed.hostname)
            )
            if wants_ytdlp:
                if not ytdlp_installed():
                    raise FetchError(NEEDS_YTDLP)
                return "ytdlp", source
            return "http", source
        if parsed.scheme == "file":
            if parsed.netloc not in ("", "localhost"):
                raise FetchError("file:// URLs must name a file on this machine")
            return "file", str(self._local_path(urllib.parse.unquote(parsed.path)))
        if parsed.scheme == "":
            return "file", str(self._local_path(source))
        raise FetchError(f"unsupported URL scheme {parsed.scheme!r}")

    def _local_path(self, raw: str) -> Path:
        if self.media_root is None:
            raise FetchError("local files are not served: the service has no media root")
        path = Path(raw)
        if not path.is_absolute():
            path = self.media_root / path
        path = path.resolve()
        if not path.is_relative_to(self.media_root):
            raise FetchError("the file is outside the media root")
        if not path.is_file():
            raise FetchError("no such file in the media root")
        return path

    def _run(self, job: Job, kind: str, where: str) -> None:
        with job.lock:
            job.state = "fetching"
        try:
            if kind == "file":
                self._copy_local(job, Path(where))
            elif kind == "ytdlp":
                self._fetch_ytdlp(job, where)
            else:
                self._fetch_http(job, where)
        except Exception as exc:  # the job reports every failure to its poller
            with job.lock:
                job.state = "failed"
                job.progress = 0
                job.error = str(exc) or type(exc).__name__
            return
        with job.lock:
            job.progress = 1000
            job.state = "done"

    def _set_progress(self, job: Job, done: int, total: int | None) -> None:
        if total:
            with job.lock:
                job.progress = min(999, done * 1000 // total)

    def _stream(self, job: Job, src, total: int | None, name: str) -> None:
        dest = job.directory / name
        done = 0
        with open(dest, "wb") as out:
            while chunk := src.read(CHUNK):
                done += len(chunk)
                if done > self.max_bytes:
                    raise FetchError("the video is larger than this service accepts")
                out.write(chunk)
                self._set_progress(job, done, total)
        with job.lock:
            job.file_name = name

    def _copy_local(self, job: Job, path: Path) -> None:
        with open(path, "rb") as src:
            self._stream(job, src, path.stat().st_size, "video" + (path.suffix or ".mp4"))

    def _fetch_http(self, job: Job, url: str) -> None:
        request = urllib.request.Request(url, headers={"User-Agent": "montavo-standin"})
        try:
            with urllib.request.urlopen(request, timeout=self.fetch_timeout) as resp:
                ctype = resp.headers.get_content_type()
                if not (
                    ctype.startswith(("video/", "audio/")) or ctype == "application/octet-stream"
                ):
                    if self.ytdlp == "auto" and ytdlp_installed():
                        resp.close()
                        self._fetch_ytdlp(job, url)
                        return
                    hint = f"; {NEEDS_YTDLP}" if self.ytdlp == "auto" else ""
                    raise FetchError(f"not a media file ({ctype}){hint}")
                length = resp.headers.get("Content-Length")
                total = int(length) if length and length.isdigit() else None
                suffix = Path(urllib.parse.urlsplit(url).path).suffix or ".mp4"
                self._stream(job, resp, total, "video" + suffix)
        except urllib.error.URLError as exc:
            raise FetchError(f"cannot fetch the video: {exc.reason}") from exc

    def _fetch_ytdlp(self, job: Job, url: str) -> None:
        try:
            import yt_dlp
        except ImportError:
            raise FetchError(NEEDS_YTDLP) from None

        def progress(d: dict) -> None:
            if d.get("status") == "downloading":
                total = d.get("total_bytes") or d.get("total_bytes_estimate")
                self._set_progress(job, int(d.get("downloaded_bytes") or 0), int(total or 0))

        class Quiet:
            def debug(self, msg: str) -> None: ...
            def info(self, msg: str) -> None: ...
            def warning(self, msg: str) -> None: ...
            def error(self, msg: str) -> None: ...

        options = {
            "outtmpl": {"default": str(job.directory / "video.%(ext)s")},
            "format": "bv*[height<=1080]+ba/b[height<=1080]/bv*+ba/b",
            "merge_output_format": "mp4",
            "noplaylist": True,
            "quiet": True,
            "noprogress": True,
            "logger": Quiet(),
            "progress_hooks": [progress],
            "socket_timeout": self.fetch_timeout,
            "max_filesize": self.max_bytes,
        }
        try:
            with yt_dlp.YoutubeDL(options) as ydl:
                ydl.extract_info(url, download=True)
        except yt_dlp.utils.DownloadError as exc:
            message = re.sub(r"\x1b\[[0-9;]*m", "", str(exc)).removeprefix("ERROR: ")
            raise FetchError(f"yt-dlp could not fetch the video: {message}") from None
        made = sorted(p.name for p in job.directory.glob("video.*") if not p.name.endswith(".part"))
        if not made:
            raise FetchError("yt-dlp wrote no video file")
        with job.lock:
            job.file_name = made[0]

    def job(self, job_id: str) -> Job | None:
        with self._jobs_lock:
            return self.jobs.get(job_id)


class _Handler(JSONHandler):
    server_version = "montavo-download"

    def do_GET(self) -> None:  # noqa: N802
        service: DownloadService = self.server.service
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query)
        routes: dict[str, Callable[[DownloadService, dict], None]] = {
            "/ajax/download.php": self._start_job,
            "/ajax/progress.php": self._progress,
        }
        if parts.path in routes:
            routes[parts.path](service, query)
        elif parts.path.startswith("/files/"):
            self._file(service, parts.path)
        else:
            self.send_json(404, {"success": False, "error": "not found"})

    do_HEAD = do_GET

    def _start_job(self, service: DownloadService, query: dict) -> None:
        urls = query.get("url")
        if not urls or not urls[0]:
            self.send_json(400, {"success": False, "error": "the url parameter is missing"})
            return
        try:
            job = service.new_job(urls[0])
        except FetchError as exc:
            self.send_json(200, {"success": False, "error": str(exc)})
            return
        except OverflowError:
            self.send_json(503, {"success": False, "error": "too many jobs, try again later"})
            return
        self.send_json(
            200,
            {
                "success": True,
                "id": job.id,
                "progress_url": f"{service.origin}/ajax/progress.php?id={job.id}",
            },
        )

    def _progress(self, service: DownloadService, query: dict) -> None:
        job = service.job((query.get("id") or [""])[0])
        if job is None:
            self.send_json(404, {"success": False, "progress": 0, "error": "unknown job"})
            return
        self.send_json(200, job.answer(service.origin))

    def _file(self, service: DownloadService, path: str) -> None:
        pieces = path.split("/")
        job = service.job(pieces[2]) if len(pieces) == 4 else None
        if job is None or job.state != "done" or pieces[3] != job.file_name:
            self.send_json(404, {"success": False, "error": "no such file"})
            return
        file_path = job.directory / job.file_name
        size = file_path.stat().st_size
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(file_path, "rb") as src:
            shutil.copyfileobj(src, self.wfile, CHUNK)


DownloadService.handler = _Handler


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Run the stand-in video download service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--media-root", default=".", help="directory local videos may come from")
    args = parser.parse_args(argv)
    DownloadService(args.media_root, args.host, args.port, verbose=True).serve_until_interrupted(
        "download"
    )


if __name__ == "__main__":
    main()
