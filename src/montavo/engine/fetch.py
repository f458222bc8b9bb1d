"""The source at hand: a local file where it is, an object of a bucket, a media URL, a web
video page through yt-dlp, or any of them through a download service."""

from __future__ import annotations

import json
import re
import urllib.parse
from pathlib import Path
from typing import Any

from .. import ytdlp
from ..errors import DownloadError, InputError
from ..reach import PrivateTarget, connect_public
from .inputs import Source
from .report import Reporter


def fetch(
    source: Source,
    work: Path,
    report: Reporter,
    download_api: str | None,
    download_site: str | None,
    public_only: bool = False,
) -> Path:
    if source.kind == "file":
        return Path(source.where)  # used where it is: no copy, no download job
    report({"stage": "fetch", "fraction": 0.0, "message": source.where})
    if source.kind == "s3":
        from ..storage import fetch as fetch_object

        suffix = Path(urllib.parse.urlsplit(source.where).path).suffix
        suffix = suffix if re.fullmatch(r"\.[A-Za-z0-9]{1,8}", suffix) else ".mp4"
        got = fetch_object(source.where, work / f"source{suffix}")
        report.fetch(1.0)
        return got
    if download_api:
        from ..services.download_client import fetch_through_service

        return fetch_through_service(source.where, work, report, download_api, download_site)
    if source.kind == "page":
        return _fetch_page(source.where, work, report, public_only)
    return _fetch_http(source.where, work, report, public_only)


def stream_to(response: Any, dest: Path, report: Reporter) -> Path:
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


def _fetch_http(url: str, work: Path, report: Reporter, public_only: bool) -> Path:
    import requests

    from ..reach import public_session

    getter = public_session() if public_only else requests.Session()
    try:
        with getter, getter.get(url, stream=True, timeout=30) as response:
            if response.status_code != 200:
                raise DownloadError(f"the server answered HTTP {response.status_code}: {url}")
            ctype = response.headers.get("Content-Type", "").split(";")[0].strip().lower()
            if ctype in ("text/html", "application/xhtml+xml"):
                response.close()
                return _fetch_page(url, work, report, public_only)
            suffix = Path(urllib.parse.urlsplit(url).path).suffix or ".mp4"
            return stream_to(response, work / f"source{suffix}", report)
    except requests.RequestException as exc:
        raise DownloadError(f"cannot fetch the video: {short(exc)}") from None


def _fetch_page(url: str, work: Path, report: Reporter, public_only: bool) -> Path:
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
    refused = []

    def connect(address: tuple[str, int], timeout: Any, source: Any = None) -> Any:
        # yt-dlp tells of any failure as a page it could not fetch: the refusal is kept.
        try:
            return connect_public(address, timeout, source)
        except PrivateTarget as exc:
            refused.append(exc)
            raise ConnectionRefusedError(str(exc)) from None
        except DownloadError as exc:
            raise OSError(str(exc)) from None

    try:
        with ytdlp.guarded(options, connect) if public_only else yt_dlp.YoutubeDL(options) as ydl:
            ydl.extract_info(url, download=True)
    except yt_dlp.utils.DownloadError as exc:
        if refused:
            raise refused[0] from None
        raise DownloadError(f"yt-dlp could not fetch the video: {ytdlp.message(exc)}") from None
    if refused:
        raise refused[0]
    made = sorted(p for p in work.glob("source.*") if not p.name.endswith(".part"))
    if not made:
        raise DownloadError("yt-dlp wrote no video file")
    report.fetch(1.0)
    return made[0]


def answer_error(data: object) -> str:
    if isinstance(data, dict) and data.get("error"):
        return str(data["error"])[:300]
    return json.dumps(data)[:300]


def short(exc: BaseException) -> str:
    text = str(exc) or type(exc).__name__
    return text if len(text) < 300 else text[:297] + "..."
