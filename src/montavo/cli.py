"""The ``montavo`` command: ``recap``, ``serve``, ``demo`` and ``studio`` (and the jobs' commands).

``recap`` runs the engine (``montavo.recap``); ``recap --exact`` runs the compatibility pipeline
of ``montavo.montavo`` unchanged. Inputs are checked before any work starts; a refused input ends
with one line on standard error and exit status 2, a failed run with one line and status 1
(``--debug`` shows the traceback), Ctrl-C or SIGTERM with status 130. Without service origins the
bundled stand-in services run in this process for the length of the run.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import math
import os
import shutil
import signal
import subprocess
import sys
import threading
import urllib.parse
from collections.abc import Iterator, Sequence
from pathlib import Path

from .errors import UsageError

USAGE_ERROR = 2
RUN_ERROR = 1
INTERRUPTED = 130


class _Parser(argparse.ArgumentParser):
    """argparse with its errors as one line, ending with the same status as our own checks."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.exit(USAGE_ERROR, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


# Checks of the inputs


def speed_value(text: str) -> float:
    try:
        speed = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"the speed must be a number, not {text!r}") from None
    if not math.isfinite(speed) or speed <= 0:
        raise argparse.ArgumentTypeError(f"the speed must be a finite number above 0, not {text}")
    return speed


def loudness_value(text: str) -> float | None:
    if text.lower() == "off":
        return None
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"the loudness must be LUFS or off, not {text!r}"
        ) from None


def origin_value(text: str) -> str:
    parts = urllib.parse.urlsplit(text)
    if parts.scheme not in ("http", "https") or not parts.netloc or parts.path.strip("/"):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not an origin such as https://host or http://127.0.0.1:8001"
        )
    return f"{parts.scheme}://{parts.netloc}"


def load_segments(path: str) -> list[dict]:
    """The segments file, parsed and checked the way the pipeline will read it."""
    try:
        with open(path, encoding="utf-8") as f:
            segments = json.load(f)
    except FileNotFoundError:
        raise UsageError(f"segments file not found: {path}") from None
    except IsADirectoryError:
        raise UsageError(f"segments file is a directory: {path}") from None
    except UnicodeDecodeError as exc:
        raise UsageError(f"segments file is not UTF-8 text: {path} ({exc.reason})") from None
    except json.JSONDecodeError as exc:
        raise UsageError(f"segments file is not valid JSON: {path}: {exc}") from None
    except RecursionError:
        raise UsageError(f"segments file nests too deeply: {path}") from None
    except OSError as exc:
        raise UsageError(f"cannot read the segments file {path}: {exc.strerror}") from None
    if not isinstance(segments, list):
        raise UsageError(
            f"segments file must hold a JSON array of segments, not {type(segments).__name__}: "
            f"{path}"
        )
    for n, seg in enumerate(segments, 1):
        if not isinstance(seg, dict):
            raise UsageError(f"segment {n} is not an object: {path}")
        for key in ("start", "end", "voiceover"):
            if key not in seg:
                raise UsageError(f"segment {n} has no {key!r}: {path}")
            if not isinstance(seg[key], str):
                raise UsageError(f"segment {n}: {key!r} must be a string: {path}")
        if "\0" in seg["start"] + seg["end"] + seg["voiceover"]:
            raise UsageError(f"segment {n} holds a NUL character: {path}")
    return segments


def check_output_dir(path: str) -> Path:
    out = Path(path)
    if out.exists() and not out.is_dir():
        raise UsageError(f"output path is not a directory: {path}")
    if any(c in str(out.resolve()) for c in "\n\r"):
        raise UsageError(f"output path holds a line break, which ffmpeg cannot read: {path!r}")
    return out


def check_programs(*names: str) -> None:
    missing = [name for name in names if shutil.which(name) is None]
    if missing:
        raise UsageError(
            f"not found on PATH: {', '.join(missing)} (on Debian: apt-get install "
            f"{' '.join(sorted({'ffprobe': 'ffmpeg'}.get(m, m) for m in missing))})"
        )


# Services


@contextlib.contextmanager
def bundled_services(
    media_root: Path | None,
    host: str = "127.0.0.1",
    port: int = 0,
    speech_port: int = 0,
    *,
    files: Sequence[Path] | None = None,
    secret: bool = True,
    allow_private_targets: bool | None = None,
) -> Iterator[tuple]:
    """Both stand-ins. With ``secret`` (for one run) each takes only requests under a fresh
    secret in its origin; ``files`` are then the only local files the download service takes."""
    from .services.download import DownloadService
    from .services.speech import SpeechService

    download = DownloadService(
        media_root,
        host,
        port,
        files=files,
        secret=secret,
        allow_private_targets=allow_private_targets,
    )
    speech = SpeechService(host, speech_port, secret=secret)
    with download, speech:
        yield download, speech


@contextlib.contextmanager
def pointed_at(download_api: str, download_site: str, speech: str) -> Iterator[None]:
    import montavo.montavo as mm

    saved = (mm.DOWNLOAD_API_ORIGIN, mm.DOWNLOAD_SITE_ORIGIN, mm.SPEECH_ORIGIN)
    mm.DOWNLOAD_API_ORIGIN, mm.DOWNLOAD_SITE_ORIGIN, mm.SPEECH_ORIGIN = (
        download_api,
        download_site,
        speech,
    )
    try:
        yield
    finally:
        mm.DOWNLOAD_API_ORIGIN, mm.DOWNLOAD_SITE_ORIGIN, mm.SPEECH_ORIGIN = saved


def local_file(url: str) -> Path | None:
    """The file a local path or file:// URL names, or None for other URLs."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "file":
        return Path(urllib.parse.unquote(parts.path)).resolve()
    if parts.scheme == "":
        return Path(url).resolve()
    return None


def local_media_root(url: str, media_root: str | None) -> Path | None:
    """The folder the bundled download service may read the run's file from: ``media_root``
    or the file's own folder; None when the URL names no local file."""
    file = local_file(url)
    if file is None:
        return None
    return Path(media_root) if media_root is not None else file.parent


def check_narration_text(segments: list[dict]) -> None:
    # A lone surrogate cannot be sent as UTF-8: refused here, not met as a failed request.
    for n, seg in enumerate(segments, 1):
        try:
            seg["voiceover"].encode("utf-8")
        except UnicodeEncodeError as exc:
            raise UsageError(
                f"segment {n}: the voiceover holds a lone surrogate (character {exc.start + 1}), "
                "which is not text that can be spoken"
            ) from None


# Subcommands


def cmd_recap_exact(args: argparse.Namespace) -> int:
    segments = load_segments(args.segments)
    check_narration_text(segments)
    segments_count = len(segments)
    out = check_output_dir(args.out)
    check_programs("ffmpeg", "wget")
    remote_download = args.download_api is not None
    remote_speech = args.speech_api is not None
    if args.download_site is not None and not remote_download:
        raise UsageError("--download-site needs --download-api")
    if not (remote_download and remote_speech):
        check_programs("espeak-ng", "ffprobe")

    with contextlib.ExitStack() as stack:
        download_api = args.download_api
        download_site = args.download_site or args.download_api
        speech_api = args.speech_api
        if not (remote_download and remote_speech):
            # The services take only this run's requests and, of local files, only its own.
            root = local_media_root(args.url, args.media_root)
            file = local_file(args.url)
            download, speech = stack.enter_context(
                bundled_services(root, files=[file] if file else None)
            )
            if not remote_download:
                # The service runs here, so a local path is handed over whole: it would read a
                # relative one against its media root, not against this directory.
                if not urllib.parse.urlsplit(args.url).scheme:
                    args.url = str(Path(args.url).resolve())
                try:
                    download.classify(args.url)
                except Exception as exc:
                    raise UsageError(
                        f"the download service cannot take {args.url!r}: {exc}"
                    ) from None
                download_api = download_site = download.origin
            if not remote_speech:
                if args.voice not in speech.voices:
                    raise UsageError(f"unknown voice {args.voice!r} (see `espeak-ng --voices`)")
                speech_api = speech.origin
        out.mkdir(parents=True, exist_ok=True)
        stack.enter_context(pointed_at(download_api, download_site, speech_api))
        import montavo.montavo as mm

        print(f"montavo: {segments_count} segments from {args.url} into {out}", flush=True)
        # Absolute paths, so no name the module hands to ffmpeg can start with "-".
        result = mm.run_recap(
            args.url,
            str(Path(args.segments).resolve()),
            args.speed,
            args.voice,
            str(out.resolve()),
        )
    print(f"montavo: recap written to {result}")
    return 0


def cmd_recap(args: argparse.Namespace) -> int:
    if args.exact:
        return cmd_recap_exact(args)
    from .engine import recap
    from .errors import InputError
    from .progress import display

    if args.download_site is not None and args.download_api is None:
        raise UsageError("--download-site needs --download-api")
    try:
        with display(args.progress, quiet=args.quiet) as show:
            result = recap(
                args.url,
                args.segments,
                speed=args.speed,
                voice=args.voice,
                out=args.out,
                on_progress=show,
                overflow=args.overflow,
                quality=args.quality,
                speech_api=args.speech_api,
                speech_protocol=args.speech_protocol,
                speech_key=os.environ.get("MONTAVO_SPEECH_KEY") or None,
                download_api=args.download_api,
                download_site=args.download_site,
                cache_dir=args.cache_dir,
                use_cache=not args.no_cache,
                keep_work=args.keep_work,
                hardware=not args.no_hardware,
                captions=args.captions,
                captions_position=args.captions_position,
                captions_font=args.captions_font,
                framing=args.framing,
                music=args.music,
                music_volume=args.music_volume,
                source_audio=args.source_audio,
                loudness=args.loudness,
                cover=not args.no_cover,
                cover_at=args.cover_at,
            )
    except InputError as exc:
        raise UsageError(str(exc)) from exc
    if not args.quiet and args.progress != "json":
        print(f"montavo: recap written to {result}")
    return 0


def _serve_until_stopped(seconds: float) -> None:
    """Waits for Ctrl-C or SIGTERM (or ``seconds``, for tests) while servers run in threads."""
    print("press Ctrl-C to stop", flush=True)
    stop = threading.Event()
    try:
        stop.wait(seconds) if seconds else stop.wait()
    except KeyboardInterrupt:
        pass


def cmd_serve(args: argparse.Namespace) -> int:
    from .services._http import warn_if_exposed

    check_programs("espeak-ng", "ffmpeg", "ffprobe")
    root = Path(args.media_root).resolve() if args.media_root else None
    speech_port = (
        args.speech_port if args.speech_port is not None else (args.port + 1 if args.port else 0)
    )
    # Long-lived and shared: no secret, so any origin the command takes can name them.
    services = bundled_services(
        root,
        args.host,
        args.port,
        speech_port,
        secret=False,
        allow_private_targets=True if args.allow_private_targets else None,
    )
    with services as (download, speech):
        warn_if_exposed(download)
        warn_if_exposed(speech)
        print(f"download service: {download.origin}  (media root: {root or 'none'})")
        print(f"speech service:   {speech.origin}")
        _serve_until_stopped(args.seconds)
    print("montavo: services stopped")
    return 0


def cmd_studio(args: argparse.Namespace) -> int:
    from .errors import InputError
    from .jobs.queue import BrokerError, shown
    from .services._http import warn_if_exposed
    from .studio import Studio

    check_programs("espeak-ng", "ffmpeg", "ffprobe")
    try:
        studio = Studio(args.media_root, args.out_root, host=args.host, port=args.port,
                        broker=args.broker, jobs_at_once=args.jobs, speech_api=args.speech_api,
                        speech_protocol=args.speech_protocol)  # fmt: skip
        studio.start()
    except (InputError, BrokerError) as exc:
        raise UsageError(str(exc)) from exc
    except OSError as exc:
        raise UsageError(f"cannot listen on {args.host}:{args.port}: {exc.strerror}") from exc
    try:
        warn_if_exposed(studio, ", so anyone who reaches it can read the media folder and start "
                        "renders")  # fmt: skip
        where = "the queue at " + shown(args.broker) if args.broker else "this machine"
        print(f"montavo studio at {studio.origin}/  (media: {studio.media_root}, results: "
              f"{studio.out_root}, jobs run on {where})")  # fmt: skip
        _serve_until_stopped(args.seconds)
    finally:
        studio.stop()
    print("montavo: studio stopped")
    return 0


DEMO_SEGMENTS = [
    {"start": "0", "end": "5", "voiceover": "Welcome to the montavo demo. A test picture moves."},
    {"start": "5", "end": "10", "voiceover": "Each segment is cut from the source video."},
    {"start": "10", "end": "15", "voiceover": "Then a narration is laid under it."},
    {"start": "15", "end": "20", "voiceover": "Last, the clips are joined and turned upright."},
]


def make_demo_source(path: Path, seconds: int = 20) -> None:
    subprocess.run(
        [
            "ffmpeg",
            "-y",
            "-loglevel",
            "error",
            "-f",
            "lavfi",
            "-i",
            f"testsrc=size=1280x720:rate=25:duration={seconds}",
            "-f",
            "lavfi",
            "-i",
            f"sine=frequency=330:beep_factor=4:duration={seconds}",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-g",
            "25",
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            "-shortest",
            str(path),
        ],
        check=True,
    )


def make_preview(source: Path, result: Path, preview: Path) -> None:
    """A small picture: a frame of the source, with the part the vertical picture keeps marked,
    beside the same moment of the result."""
    subprocess.run(
        [
            "ffmpeg",
            "-y",
            "-loglevel",
            "error",
            "-ss",
            "2",
            "-i",
            str(source),
            "-ss",
            "1.3",
            "-i",
            str(result),
            "-filter_complex",
            "[0:v]drawbox=x=(iw-ih*9/16)/2:y=0:w=ih*9/16:h=ih:color=white:t=8,"
            "scale=-2:320,pad=iw+16:ih:0:0:white[a];"
            "[1:v]scale=-2:320[b];[a][b]hstack=inputs=2",
            "-frames:v",
            "1",
            str(preview),
        ],
        check=True,
    )


def cmd_demo(args: argparse.Namespace) -> int:
    out = check_output_dir(args.out)
    check_programs("ffmpeg", "ffprobe", "espeak-ng")
    out.mkdir(parents=True, exist_ok=True)
    media = out / "media"
    media.mkdir(exist_ok=True)
    source = media / "demo-source.mp4"
    print("montavo demo: making a 20-second sample video...", flush=True)
    make_demo_source(source)
    segments = out / "segments.json"
    segments.write_text(json.dumps(DEMO_SEGMENTS, indent=2) + "\n", encoding="utf-8")
    from .engine import recap
    from .progress import display

    with display("auto") as show:
        result = recap(source, segments, speed=args.speed, out=out / "recap", on_progress=show)
    make_preview(source, result, out / "preview.png")
    print(f"montavo demo: done. The vertical recap is {out / 'recap' / result.name}")
    print(f"montavo demo: source and result side by side: {out / 'preview.png'}")
    return 0


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = _Parser(prog="montavo", description="Make short vertical recap videos.")
    parser.add_argument("--version", action="version", version=f"montavo {__version__}")
    parser.add_argument("--debug", action="store_true", help="show tracebacks of failures")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    recap = sub.add_parser(
        "recap",
        help="make a recap of a video",
        description="Make a vertical recap of URL narrated by SEGMENTS.json.",
    )
    recap.add_argument(
        "url",
        metavar="URL",
        help="the video: a web URL or, with the bundled "
        "download service, a local file or file:// URL",
    )
    recap.add_argument("segments", metavar="SEGMENTS.json", help="the narrated segments")
    recap.add_argument(
        "--speed",
        type=speed_value,
        default=1.0,
        help="speed factor, from 0.1 to 10 (default 1.0; --exact takes any number above 0)",
    )
    recap.add_argument("--voice", default="en-us", help="voice name (default en-us)")
    recap.add_argument("--out", default=".", metavar="DIR", help="output directory (default .)")
    recap.add_argument(
        "--download-api",
        type=origin_value,
        metavar="ORIGIN",
        help="origin of a download service's API (default: the bundled one)",
    )
    recap.add_argument(
        "--download-site",
        type=origin_value,
        metavar="ORIGIN",
        help="origin of its web front end (default: the API origin)",
    )
    recap.add_argument(
        "--speech-api",
        type=origin_value,
        metavar="ORIGIN",
        help="origin of a speech service (default: the bundled one)",
    )
    recap.add_argument(
        "--media-root",
        metavar="DIR",
        help="with --exact: directory the bundled download service may read local videos "
        "from (default: the directory of a local URL)",
    )
    recap.add_argument(
        "--speech-protocol",
        choices=("montavo", "openai"),
        default="montavo",
        help="what the speech service speaks: montavo's own protocol or the OpenAI-compatible "
        "POST /v1/audio/speech (its key, if any, from $MONTAVO_SPEECH_KEY)",
    )
    recap.add_argument(
        "--overflow",
        choices=("hold", "cut", "extend"),
        default="hold",
        help="a narration longer than its stretch: hold the last frame until it ends (default), "
        "cut the narration, or extend the stretch into the video",
    )
    recap.add_argument(
        "--quality",
        choices=("fast", "balanced", "best"),
        default="fast",
        help="encoder settings: fast (default), balanced or best (slower, smaller, sharper)",
    )
    recap.add_argument(
        "--progress",
        choices=("auto", "plain", "json"),
        default="auto",
        help="progress display: auto (live on a terminal, lines otherwise), plain lines, or one "
        "JSON object per line",
    )
    recap.add_argument("--quiet", action="store_true", help="show no progress")
    looks = recap.add_argument_group("captions, sound and picture")
    looks.add_argument(
        "--captions",
        nargs="?",
        const="bold",
        choices=("bold", "boxed", "word"),
        help="burn the narration into the picture as captions, in a style: bold (white, thick "
        "outline; the default), boxed, or word (the word being spoken highlighted); also "
        "writes FINAL_RECAP.srt and .vtt",
    )
    looks.add_argument(
        "--captions-position",
        choices=("lower", "middle", "upper"),
        default="lower",
        help="where captions sit: the lower third, above the platforms' buttons (default), the "
        "middle or the top",
    )
    looks.add_argument(
        "--captions-font",
        default="DejaVu Sans",
        metavar="FAMILY",
        help="an installed font family (default DejaVu Sans; CJK falls back to Droid Sans "
        "Fallback)",
    )
    looks.add_argument(
        "--framing",
        default="centre",
        metavar="HOW",
        help="the 9:16 window: centre (default), x=FRACTION (0 left to 1 right), or blur (the "
        "whole picture over a blurred copy of itself); a segment may carry its own",
    )
    looks.add_argument("--music", metavar="FILE", help="music under the voice, ducked as it speaks")
    looks.add_argument(
        "--music-volume",
        type=float,
        default=-18.0,
        metavar="DB",
        help="the music's level under the voice, in dB (default -18)",
    )
    looks.add_argument(
        "--source-audio",
        type=float,
        metavar="DB",
        help="keep the source's own sound under the voice at this level in dB (default: off)",
    )
    looks.add_argument(
        "--loudness",
        type=loudness_value,
        default=-14.0,
        metavar="LUFS",
        help="the mix's integrated loudness (default -14 LUFS, true peak -1 dBTP), or off",
    )
    looks.add_argument("--no-cover", action="store_true", help="write no FINAL_RECAP.jpg cover")
    looks.add_argument(
        "--cover-at",
        metavar="TIME",
        help="the source time of the cover's frame (default: the first segment's start)",
    )
    recap.add_argument(
        "--keep-work", action="store_true", help="keep the working folder (its path is shown)"
    )
    recap.add_argument(
        "--cache-dir",
        metavar="DIR",
        help="where spoken narration is kept for re-runs (default ~/.cache/montavo/speech)",
    )
    recap.add_argument("--no-cache", action="store_true", help="speak every narration anew")
    recap.add_argument(
        "--no-hardware", action="store_true", help="do not try the hardware H.264 encoder"
    )
    recap.add_argument(
        "--exact",
        action="store_true",
        help="run the compatibility pipeline of montavo.montavo unchanged (download service, "
        "copied cuts, fixed pauses) instead of the engine",
    )
    recap.set_defaults(run=cmd_recap)

    serve = sub.add_parser(
        "serve",
        help="run the stand-in services",
        description="Run the stand-in download and speech services until stopped.",
    )
    serve.add_argument(
        "--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)"
    )
    serve.add_argument("--port", type=int, default=0, help="download service port (default: any)")
    serve.add_argument(
        "--speech-port",
        type=int,
        default=None,
        help="speech service port (default: PORT+1, or any)",
    )
    serve.add_argument(
        "--media-root",
        metavar="DIR",
        help="directory local videos may be taken from (default: no local files)",
    )
    serve.add_argument(
        "--allow-private-targets",
        action="store_true",
        help="on an address other machines reach, still let the download service fetch URLs "
        "that lead to loopback, private or link-local addresses",
    )
    serve.add_argument("--seconds", type=float, default=0, help=argparse.SUPPRESS)
    serve.set_defaults(run=cmd_serve)

    demo = sub.add_parser(
        "demo",
        help="run the whole pipeline offline on a sample video",
        description="Make a sample video and segments file and recap them "
        "through the bundled services, offline.",
    )
    demo.add_argument(
        "--out",
        default="montavo-demo",
        metavar="DIR",
        help="where the demo writes (default montavo-demo)",
    )
    demo.add_argument("--speed", type=speed_value, default=1.5, help="speed factor (default 1.5)")
    demo.set_defaults(run=cmd_demo)
    from .jobs.cli import add_subcommands, positive_int

    studio = sub.add_parser(
        "studio",
        help="make recaps in the browser",
        description="Serve the studio, a web page to choose the stretches of a video from the "
        "media folder (or a pasted URL), write and hear their narration, and render.",
    )
    studio.add_argument("--media-root", required=True, metavar="DIR",
                        help="the folder whose videos, sounds and segments files the studio "
                        "may read")  # fmt: skip
    studio.add_argument("--out-root", metavar="DIR",
                        help="where results go (default ~/.local/share/montavo/studio); with "
                        "--broker, the workers' --out-root")  # fmt: skip
    studio.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1)")  # fmt: skip
    studio.add_argument("--port", type=int, default=8080, help="port (default 8080)")
    studio.add_argument("--broker", metavar="URL",
                        help="send jobs to the Redis queue, redis://[:PASSWORD@]HOST:PORT/DB "
                        "(default: run them here)")  # fmt: skip
    studio.add_argument(
        "--jobs",
        type=positive_int,
        metavar="N",
        help="jobs at once without a broker (default: a job per four cores)",
    )
    studio.add_argument("--speech-api", type=origin_value, metavar="ORIGIN",
                        help="origin of a speech service for previews and renders (default: "
                        "the bundled one)")  # fmt: skip
    studio.add_argument("--speech-protocol", choices=("montavo", "openai"), default="montavo",
                        help="what that service speaks (its key, if any, from "
                        "$MONTAVO_SPEECH_KEY)")  # fmt: skip
    studio.add_argument("--seconds", type=float, default=0, help=argparse.SUPPRESS)
    studio.set_defaults(run=cmd_studio, exact=False)
    add_subcommands(sub)
    for command in (recap, serve, demo, studio):  # also after the subcommand's name
        command.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                             help="show tracebacks of failures")  # fmt: skip
    return parser


def describe(exc: BaseException) -> str:
    if isinstance(exc, subprocess.CalledProcessError):
        program = os.path.basename(str(exc.cmd[0])) if exc.cmd else "a program"
        return f"{program} failed with exit status {exc.returncode}"
    text = str(exc)
    if isinstance(exc, KeyError):
        text = f"missing key {text}"
    from .errors import RecapError

    if type(exc) is Exception or isinstance(exc, RecapError):  # these carry their whole story
        return text
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _terminated(signum: int, frame: object) -> None:
    # SIGTERM cleans up as Ctrl-C does: children stopped, no partial file left.
    raise KeyboardInterrupt


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.debug:
        logging.basicConfig(level=logging.DEBUG, format="montavo: %(message)s")
        for noisy in ("urllib3", "requests"):
            logging.getLogger(noisy).setLevel(logging.INFO)
    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGTERM, _terminated)
    try:
        return args.run(args)
    except UsageError as exc:
        if args.debug:
            raise
        print(f"montavo {args.command}: error: {exc}", file=sys.stderr)
        return USAGE_ERROR
    except KeyboardInterrupt:
        if getattr(args, "exact", True):
            left = "the working files are left as they were"
        else:
            left = "nothing was written under the final name"
        print(f"\nmontavo: interrupted; {left}", file=sys.stderr)
        return INTERRUPTED
    except Exception as exc:
        if args.debug:
            raise
        print(f"\nmontavo {args.command}: failed: {describe(exc)}", file=sys.stderr)
        return RUN_ERROR
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def run() -> None:
    sys.exit(main())
