"""How montavo asks yt-dlp for a web page's video: the engine and the download stand-in ask
alike."""

from __future__ import annotations

import functools
import re
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import socket

    # connect((host, port), timeout, source_address) -> a connected socket, or OSError
    Connect = Callable[[tuple[str, int], Any, Any], socket.socket]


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


def guarded(params: dict[str, Any], connect: Connect) -> Any:
    """A YoutubeDL whose every connection (page, API call, redirect, manifest, fragment) is made
    by ``connect``, which checks where it leads, and which starts no program that would connect
    by itself. ``connect`` raises OSError for an address it refuses: yt-dlp sees a connection
    that failed."""
    return _guarded_class()({**params, **_GUARDED_PARAMS}, connect)


_GUARDED_PARAMS: dict[str, Any] = {
    # The peer the check sees must be the real one: no proxy from the environment.
    "proxy": "",
    # HLS through yt-dlp's own connections rather than ffmpeg's.
    "hls_prefer_native": True,
    # Test downloads would run with yt-dlp's own parameters, not these.
    "check_formats": False,
    # yt-dlp's HLS downloader hands streams it cannot read to ffmpeg, which would connect by
    # itself: that ffmpeg may open no URL.
    "external_downloader_args": {"ffmpeg_i": ["-protocol_whitelist", "file"]},
}


@functools.cache
def _guarded_class() -> type:
    import http.client
    import urllib.request

    import yt_dlp  # type: ignore[import-untyped]
    from yt_dlp.downloader import DashSegmentsFD, HlsFD, HttpFD, get_suitable_downloader
    from yt_dlp.networking import _urllib

    def checked(connection: type, connect: Connect, *args: Any, **kwargs: Any) -> Any:
        made = connection(*args, **kwargs)
        made._create_connection = connect
        return made

    class Handler(_urllib.HTTPHandler):
        def __init__(self, connect: Connect, **kwargs: Any) -> None:
            super().__init__(**kwargs)
            self.checked_connect = connect

        def http_open(self, req: Any) -> Any:
            plain = http.client.HTTPConnection
            return self.do_open(functools.partial(checked, plain, self.checked_connect), req)

        def https_open(self, req: Any) -> Any:
            tls = http.client.HTTPSConnection
            return self.do_open(functools.partial(checked, tls, self.checked_connect), req,
                                context=self._context)  # fmt: skip

    class CheckedRH(_urllib.UrllibRH):
        # No ftp (ftplib makes connections of its own), no file, no proxy.
        _SUPPORTED_URL_SCHEMES = ("http", "https", "data")
        _SUPPORTED_PROXY_SCHEMES = ()

        def __init__(self, *, connect: Connect, **kwargs: Any) -> None:
            super().__init__(**kwargs)
            self.checked_connect = connect

        def _create_instance(self, proxies: Any, cookiejar: Any, legacy_ssl_support: Any = None):
            opener = urllib.request.OpenerDirector()
            context = self._make_sslcontext(legacy_ssl_support=legacy_ssl_support)
            for handler in (
                Handler(self.checked_connect, debuglevel=int(bool(self.verbose)), context=context),
                urllib.request.HTTPCookieProcessor(cookiejar),
                urllib.request.DataHandler(),
                urllib.request.UnknownHandler(),
                urllib.request.HTTPDefaultErrorHandler(),
                urllib.request.HTTPErrorProcessor(),
                _urllib.RedirectHandler(),
            ):
                opener.add_handler(handler)
            opener.addheaders = []
            return opener

    # Downloaders that fetch through yt-dlp's own connections; the others (ffmpeg, rtmpdump,
    # ...) connect by themselves. Its ffmpeg post-processing reads only the downloaded files,
    # and ffmpeg lets a local file lead only to other local files.
    native = (HttpFD, HlsFD, DashSegmentsFD)

    class Guarded(yt_dlp.YoutubeDL):
        def __init__(self, params: dict[str, Any], connect: Connect) -> None:
            self.checked_connect = connect
            super().__init__(params)

        @functools.cached_property
        def _request_director(self) -> Any:
            return self.build_request_director(
                [functools.partial(CheckedRH, connect=self.checked_connect)]
            )

        def dl(self, name: str, info: dict, subtitle: bool = False, test: bool = False) -> Any:
            chosen = get_suitable_downloader(info, self.params, to_stdout=name == "-")
            if chosen not in native:
                raise yt_dlp.utils.DownloadError(
                    f"the video needs yt-dlp's {getattr(chosen, 'FD_NAME', 'mixed')} downloader, "
                    "which would connect without the address checks"
                )
            return super().dl(name, info, subtitle, test)

    return Guarded
