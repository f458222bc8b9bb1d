"""How montavo asks yt-dlp for a web page's video: the engine and the download stand-in ask
alike."""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any


class _Quiet:
    """yt-dlp's messages go nowhere: failures come back as its exceptions."""

    def debug(self, msg: str) -> None: ...
    def info(self, msg: str) -> None: ...
    def warning(self, msg: str) -> None: ...
    def error(self, msg: str) -> None: ...


def options(template: str, hook: Callable[[dict], None], socket_timeout: float,
            max_filesize: int | None = None) -> dict[str, Any]:  # fmt: skip
    """Up to 1080p, one video (never a playlist), merged into MP4, written to `template`."""
    chosen: dict[str, Any] = {
        "outtmpl": {"default": template},
        "format": "bv*[height<=1080]+ba/b[height<=1080]/bv*+ba/b",
        "merge_output_format": "mp4",
        "noplaylist": True,
        "quiet": True,
        "noprogress": True,
        "logger": _Quiet(),
        "progress_hooks": [hook],
        "socket_timeout": socket_timeout,
    }
    if max_filesize is not None:
        chosen["max_filesize"] = max_filesize
    return chosen


def message(exc: BaseException) -> str:
    """A yt-dlp error as one plain line: no terminal colours, no "ERROR: "."""
    return re.sub(r"\x1b\[[0-9;]*m", "", str(exc)).removeprefix("ERROR: ")
