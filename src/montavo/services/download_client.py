"""The download service's client: the protocol the bundled stand-in (``download.py``) and the
hosted services speak. A job is asked for, its progress polled, then the finished file fetched."""

from __future__ import annotations

import time
import urllib.parse
from pathlib import Path
from typing import TYPE_CHECKING

from ..engine.fetch import answer_error, short, stream_to
from ..errors import DownloadError

if TYPE_CHECKING:
    from ..engine.report import Reporter


def fetch_through_service(
    url: str, work: Path, report: Reporter, api: str, site: str | None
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
            raise DownloadError(f"the download service refused the video: {answer_error(data)}")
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
                raise DownloadError(f"the download failed: {answer_error(prog)}")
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
            return stream_to(response, work / "source.mp4", _Half(report))  # type: ignore[arg-type]
    except (requests.RequestException, ValueError, KeyError) as exc:
        raise DownloadError(f"the download service failed: {short(exc)}") from None


class _Half:
    """The second half of a fetch through the service: the file itself."""

    def __init__(self, report: Reporter) -> None:
        self.report = report

    def fetch(self, fraction: float) -> None:
        self.report.fetch(0.5 + fraction / 2)


class _Half:
    """The second half of a fetch through the service: the file itself."""

    def __init__(self, report: Reporter) -> None:
        self.report = report

    def fetch(self, fraction: float) -> None:
        self.report.fetch(0.5 + fraction / 2)
