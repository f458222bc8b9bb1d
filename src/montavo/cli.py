"""The ``montavo`` command: ``recap``, ``serve``, ``demo``, ``studio`` and ``voices`` (and the
jobs' commands).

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
import tempfile
import threading
import time
import urllib.parse
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

from .errors import UsageError
from .storage import is_remote

USAGE_ERROR = 2
RUN_ERROR = 1
INTERRUPTED = 130


class _Parser(argparse.ArgumentParser):
    """argparse with its errors as one line, ending with the same status as our own checks."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.exit(USAGE_ERROR, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


# Checks of the inputs


def check_output_dir(path: str) -> Path:
    if is_remote(path):
        raise UsageError(f"this writes to a folder on this machine, not to {path}")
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


def recap_options(args: argparse.Namespace) -> dict[str, Any]:
    """The declared options the command line gave, by name (the rest keep their defaults)."""
    from .options import OPTIONS

    return {o.name: getattr(args, o.name) for o in OPTIONS if hasattr(args, o.name)}


def cmd_recap_exact(args: argparse.Namespace, given: dict[str, Any]) -> int:
    from .errors import InputError
    from .options import BY_NAME

    others = [BY_NAME[name].flag for name in given if not BY_NAME[name].exact]
    others += ["--progress"] * (args.progress != "auto") + ["--quiet"] * args.quiet
    if others:
        raise UsageError(
            f"--exact runs the compatibility pipeline, which does not take {', '.join(others)}"
        )
    speed = given.get("speed", 1.0)
    if not (math.isfinite(speed) and speed > 0):
        raise UsageError(f"with --exact the speed must be a finite number above 0, not {speed:g}")
    try:
        voice = BY_NAME["voice"].check(given.get("voice", "en-us"))
        origins = {k: BY_NAME[k].check(given.get(k)) for k in
                   ("speech_api", "download_api", "download_site")}  # fmt: skip
    except InputError as exc:
        raise UsageError(str(exc)) from exc
    from .engine.inputs import load_exact_segments

    try:
        segments = load_exact_segments(args.segments)
    except InputError as exc:
        raise UsageError(str(exc)) from exc
    check_narration_text(segments)
    segments_count = len(segments)
    out = check_output_dir(args.out)
    check_programs("ffmpeg", "wget")
    remote_download = origins["download_api"] is not None
    remote_speech = origins["speech_api"] is not None
    if origins["download_site"] is not None and not remote_download:
        raise UsageError("--download-site needs --download-api")
    if not (remote_download and remote_speech):
        check_programs("espeak-ng", "ffprobe")

    with contextlib.ExitStack() as stack:
        download_api = origins["download_api"]
        download_site = origins["download_site"] or download_api
        speech_api = origins["speech_api"]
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
                if voice not in speech.voices:
                    raise UsageError(f"unknown voice {voice!r} (see `espeak-ng --voices`)")
                speech_api = speech.origin
        out.mkdir(parents=True, exist_ok=True)
        stack.enter_context(pointed_at(download_api, download_site, speech_api))
        import montavo.montavo as mm

        print(f"montavo: {segments_count} segments from {args.url} into {out}", flush=True)
        # Absolute paths, so no name the module hands to ffmpeg can start with "-".
        result = mm.run_recap(
            args.url, str(Path(args.segments).resolve()), speed, voice, str(out.resolve())
        )
    print(f"montavo: recap written to {result}")
    return 0


def cmd_recap(args: argparse.Namespace) -> int:
    given = recap_options(args)
    if args.exact:
        return cmd_recap_exact(args, given)
    if args.media_root is not None:
        raise UsageError("--media-root is for --exact, whose download service reads local files")
    from .engine import recap
    from .errors import InputError
    from .options import RecapOptions
    from .progress import display

    if "download_site" in given and "download_api" not in given:
        raise UsageError("--download-site needs --download-api")
    try:
        options = RecapOptions(**given)
        with contextlib.ExitStack() as stack:
            remote = _remote_out(args.out) if is_remote(args.out) else None
            out = args.out
            if remote is not None:
                out = stack.enter_context(tempfile.TemporaryDirectory(prefix="montavo-out-"))
                stack.enter_context(remote[0])
            with display(args.progress, quiet=args.quiet) as show:
                result = recap(args.url, args.segments, out=out, on_progress=show,
                               speech_key=os.environ.get("MONTAVO_SPEECH_KEY") or None,
                               options=options)  # fmt: skip
            if remote is not None:
                result = _publish_recap(*remote, Path(out), args.url, given)
    except InputError as exc:
        raise UsageError(str(exc)) from exc
    if not args.quiet and args.progress != "json":
        print(f"montavo: recap written to {result}")
    return 0


def _remote_out(url: str) -> tuple[Any, str]:
    """``s3://BUCKET/[PREFIX/]NAME``: the store of its folder, and the result's name."""
    from .storage import Store

    store = Store.parse(url)
    *parent, name = store.prefix.rstrip("/").split("/")
    if not name:
        raise UsageError(f"name the result's folder in the bucket: s3://{store.bucket}/NAME")
    store = Store(store.bucket, "".join(p + "/" for p in parent))
    store.url(name)  # the name follows a job id's rule
    return store, name


def _publish_recap(store: Any, name: str, out: Path, source: str, given: dict) -> str:
    # The same shape as a job's result: the files, then a record that says it is whole.
    from .jobs.runner import RECORD, RESULT, made_files

    record = {
        "id": name,
        "state": "done",
        "source": source,
        "options": given,
        "finished": time.time(),
        "result": store.url(name, RESULT),
    } | made_files(out)
    (out / RECORD).write_text(json.dumps(record, indent=1, ensure_ascii=False) + "\n")
    store.publish(name, out, record["files"])
    return record["result"]


def _serve_until_stopped(seconds: float) -> None:
    """Waits for Ctrl-C or SIGTERM (or ``seconds``, for tests) while servers run in threads."""
    print("press Ctrl-C to stop", flush=True)
    stop = threading.Event()
    # Woken twice a second: a wait without a timeout can miss the signal that ends it.
    deadline = time.monotonic() + seconds if seconds else None
    try:
        while not stop.wait(0.5) and (deadline is None or time.monotonic() < deadline):
            pass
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
    from .jobs.cli import broker_of
    from .jobs.queue import BrokerError, shown
    from .options import RecapOptions
    from .services._http import warn_if_exposed
    from .studio import Studio

    check_programs("espeak-ng", "ffmpeg", "ffprobe")
    broker = broker_of(args)
    try:
        speech = RecapOptions(**recap_options(args))
        studio = Studio(args.media_root, args.out_root, host=args.host, port=args.port,
                        broker=broker, jobs_at_once=args.jobs, speech_api=speech.speech_api,
                        speech_protocol=speech.speech_protocol,
                        web_sources=args.web_sources)  # fmt: skip
        studio.start()
    except (InputError, BrokerError) as exc:
        raise UsageError(str(exc)) from exc
    except OSError as exc:
        raise UsageError(f"cannot listen on {args.host}:{args.port}: {exc.strerror}") from exc
    try:
        warn_if_exposed(studio, ", so anyone who reaches it can read the media folder and start "
                        "renders")  # fmt: skip
        where = "the queue at " + shown(broker) if broker else "this machine"
        print(f"montavo studio at {studio.origin}/  (media: {studio.media_root}, results: "
              f"{studio.out_root}, jobs run on {where})")  # fmt: skip
        _serve_until_stopped(args.seconds)
    finally:
        studio.stop()
    print("montavo: studio stopped")
    return 0


# The demo shows what a recap can carry: captions lit word by word, music under the voice, a
# window that follows the moving counter on the right, and a segment framed its own way.
DEMO_FRAMING = 0.9
DEMO_SEGMENTS = [
    {"start": "0", "end": "5", "voiceover": "Welcome to the montavo demo. A test picture moves."},
    {"start": "5", "end": "10", "voiceover": "Each segment is cut from the source video."},
    {"start": "10", "end": "15", "voiceover": "This one shows the whole picture, over a blur.",
     "framing": "blur"},
    {"start": "15", "end": "20", "voiceover": "Last, the clips are joined and turned upright."},
]  # fmt: skip
DEMO_OPTIONS = {"captions": "word", "framing": f"x={DEMO_FRAMING}", "music_volume": -16.0}


def _ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-y", "-nostdin", "-loglevel", "error", *args], check=True)


def make_demo_source(path: Path, seconds: int = 20) -> None:
    _ffmpeg("-f", "lavfi", "-i", f"testsrc=size=1280x720:rate=25:duration={seconds}",
            "-f", "lavfi", "-i", f"sine=frequency=330:beep_factor=4:duration={seconds}",
            "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-shortest", str(path))  # fmt: skip


def make_demo_music(path: Path, seconds: int = 12) -> None:
    """A soft chord that swells twice a second; the recap loops it to its own length."""
    chord = "+".join(f"sin(2*PI*{f}*t)" for f in (220, 277.18, 329.63, 440))
    _ffmpeg("-f", "lavfi", "-i",
            f"aevalsrc=0.12*({chord})*(0.55+0.45*sin(2*PI*2*t)):s=48000:d={seconds}",
            "-af", "afade=t=in:d=0.5,afade=t=out:st=11.5:d=0.5", "-ac", "2", "-c:a", "aac",
            str(path))  # fmt: skip


def make_preview(source: Path, result: Path, preview: Path) -> None:
    """A small picture: a frame of the source, with the part the vertical picture keeps marked,
    beside the same moment of the result (its caption lit word by word), and the result's
    sound below, where the voice stands over the music."""
    left = f"(iw-ih*9/16)*{DEMO_FRAMING}"
    # 0.9 s into the result at the demo's speed of 1.5 is 1.35 s into the source.
    _ffmpeg("-ss", "1.35", "-i", str(source), "-ss", "0.9", "-i", str(result), "-i", str(result),
            "-filter_complex",
            f"[0:v]drawbox=x={left}:y=0:w=ih*9/16:h=ih:color=white:t=8,"
            "scale=-2:320,pad=iw+16:ih:0:0:white[a];[1:v]scale=-2:320[b];"
            "[a][b]hstack=inputs=2[top];"
            "[2:a]showwavespic=s=1024x120:colors=white[w];[w][top]scale2ref=w=iw:h=96[wave][pic];"
            "[pic][wave]vstack=inputs=2",
            "-frames:v", "1", str(preview))  # fmt: skip


def cmd_demo(args: argparse.Namespace) -> int:
    out = check_output_dir(args.out)
    check_programs("ffmpeg", "ffprobe", "espeak-ng")
    out.mkdir(parents=True, exist_ok=True)
    media = out / "media"
    media.mkdir(exist_ok=True)
    source, music = media / "demo-source.mp4", media / "demo-music.m4a"
    print("montavo demo: making a 20-second sample video and a little music...", flush=True)
    make_demo_source(source)
    make_demo_music(music)
    segments = out / "segments.json"
    segments.write_text(json.dumps(DEMO_SEGMENTS, indent=2) + "\n", encoding="utf-8")
    from .engine import recap
    from .progress import display

    voice = _demo_voice()
    if voice is None:
        print("montavo demo: spoken by the bundled voice; for a natural one, add a Piper voice "
              "(montavo voices add PATH.onnx; see the README's Natural voices)",
              flush=True)  # fmt: skip
    else:
        print(f"montavo demo: spoken by the natural voice {voice}", flush=True)
    with display("auto") as show:
        result = recap(source, segments, speed=args.speed, out=out / "recap", on_progress=show,
                       music=str(music), **DEMO_OPTIONS,  # type: ignore[arg-type]
                       **({"voice": voice} if voice else {}))  # fmt: skip
    make_preview(source, result, out / "preview.png")
    print(f"montavo demo: done. The vertical recap is {out / 'recap' / result.name}")
    print("montavo demo: word-by-word captions, music under the voice, the window on the moving "
          "counter, and the third segment framed whole over a blur")  # fmt: skip
    print(f"montavo demo: source and result side by side: {out / 'preview.png'}")
    return 0


def _demo_voice() -> str | None:
    """An English natural voice installed here that can speak now, if there is one."""
    from . import voices as store

    if not store.can_speak():
        return None
    english = [v.name for v in store.installed() if v.language.lower().startswith("en")]
    return english[0] if english else None


def cmd_voices(args: argparse.Namespace) -> int:
    from . import _engine
    from . import voices as store
    from .errors import RecapError

    try:
        if args.action == "add":
            voice = store.add(args.source, args.voices_dir, allow_private=args.allow_private,
                              styles=args.styles, vocab=args.vocab, style=args.style)  # fmt: skip
            if voice.style is None:
                print(
                    f"montavo: added {voice.name} ({voice.language}, {voice.sample_rate} Hz, "
                    f"{voice.format}; licence: {voice.licence}) to {voice.folder.parent}"
                )
                print("montavo: check the voice's model card for what its licence allows")
            else:
                styles = [v for v in store.installed(args.voices_dir) if v.stem == voice.stem]
                print(
                    f"montavo: added {voice.stem} ({voice.sample_rate} Hz, {voice.format}; "
                    f"licence: {voice.licence}) to {voice.folder.parent}, with "
                    f"{len(styles)} style{'s' * (len(styles) > 1)}: "
                    f"{', '.join(f'{v.style} ({v.language})' for v in styles)}; "
                    f"--voice {voice.stem} speaks {voice.style}"
                )
                print("montavo: check where the model came from for what its licence allows")
        elif args.action == "remove":
            store.remove(args.name, args.voices_dir)
            print(f"montavo: removed {args.name}")
        else:
            by_language: dict[str, list[str]] = {}
            for language, name in _engine.voices():
                by_language.setdefault(language, []).append(name)
            print("Bundled voices (espeak-ng), by language:")
            for language in sorted(by_language):
                names = sorted(set(by_language[language]) - {language})
                print(f"  {language}" + (f"  ({', '.join(names)})" if names else ""))
            found = store.installed(args.voices_dir)
            where = store.store_dir(args.voices_dir)
            print(
                f"Natural voices in {where}:"
                if found
                else f"Natural voices: none in {where} (montavo voices add PATH|URL)"
            )
            for v in found:
                also = f"  (also --voice {v.stem})" if v.style and v.default else ""
                print(f"  {v.name}  {v.language}  {v.sample_rate} Hz  {v.format}  "
                      f"licence: {v.licence}{also}")  # fmt: skip
    except RecapError as exc:
        raise UsageError(str(exc)) from exc
    except OSError as exc:
        if args.action == "list":
            raise
        where = exc.filename or store.store_dir(args.voices_dir)
        raise UsageError(f"{exc.strerror or exc}: {where}") from exc
    return 0


def _option_help(option: Any) -> str:
    if option.kind == "flag":
        return ("do not " if option.default else "") + option.help
    text = option.help
    span = f"{option.range_text()}; " if option.low is not None else ""
    if option.default is not None:
        default = f"{option.default:g}" if isinstance(option.default, float) else option.default
        text += f" ({span}default {default}{' ' + option.unit if option.unit else ''})"
    elif option.nullable:
        text += f" ({span}default {option.off})"
    if option.nullable and option.off_means:
        text += f"; {option.off}: {option.off_means}"
    if option.segment:
        text += "; a segment may carry its own"
    return text.replace("%", "%%")


def add_options(parser: argparse.ArgumentParser, command: str,
                names: Sequence[str] | None = None) -> None:  # fmt: skip
    """The declared options a command takes, each spelt, parsed and explained as declared.
    An option left out is not set at all, so the engine's own default applies."""
    from .errors import InputError
    from .options import COMMAND, OPTIONS, PAGE

    def parser_of(option: Any) -> Any:
        def parse(text: str) -> Any:
            try:
                return option.parse(text)
            except InputError as exc:
                raise argparse.ArgumentTypeError(str(exc)) from None

        return parse

    looks = parser.add_argument_group("captions, sound and picture")
    setup = parser.add_argument_group("services and running")
    for option in OPTIONS:
        if COMMAND not in option.where or (names is not None and option.name not in names):
            continue
        group = looks if PAGE in option.where and names is None else setup
        kw: dict[str, Any] = {"dest": option.name, "default": argparse.SUPPRESS,
                              "help": _option_help(option)}  # fmt: skip
        if option.kind == "flag":
            kw["action"] = "store_false" if option.default else "store_true"
        else:
            kw["type"] = parser_of(option)
            if option.choices and option.kind == "choice":
                kw["choices"] = option.choices
            else:
                kw["metavar"] = option.metavar
            if option.const is not None:
                kw |= {"nargs": "?", "const": option.const}
        group.add_argument(option.flag, **kw)


def bare_flags(argv: Sequence[str]) -> list[str]:
    """``--captions`` followed by something that is not one of its styles is the bare flag,
    so ``recap --captions video.mp4 segments.json`` reads as it is meant."""
    from .options import OPTIONS

    bare = {o.flag: o for o in OPTIONS if o.const is not None}
    out: list[str] = []
    for i, arg in enumerate(argv):
        option = bare.get(arg)
        following = argv[i + 1] if i + 1 < len(argv) else None
        if option is not None and following not in option.choices:
            arg = f"{arg}={option.const}"
        out.append(arg)
    return out


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = _Parser(prog="montavo", description="Make short vertical recap videos.")
    parser.add_argument("--version", action="version", version=f"montavo {__version__}")
    parser.add_argument("--debug", action="store_true", help="show tracebacks of failures")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    recap = sub.add_parser(
        "recap",
        help="make a recap of a video",
        description="Make a vertical recap of VIDEO narrated by SEGMENTS.json.",
    )
    recap.add_argument(
        "url",
        metavar="VIDEO",
        help="the video: a local file (used where it is), a file:// URL, an http(s) URL of a "
        "media file, or a web video page (with the youtube extra)",
    )
    recap.add_argument("segments", metavar="SEGMENTS.json", help="the narrated segments")
    recap.add_argument(
        "--out",
        default=".",
        metavar="DIR",
        help="output folder (default .), or s3://BUCKET/[PREFIX/]NAME",
    )
    recap.add_argument(
        "--progress",
        choices=("auto", "plain", "json"),
        default="auto",
        help="progress display: auto (live on a terminal, lines otherwise), plain lines, or one "
        "JSON object per line",
    )
    recap.add_argument("--quiet", action="store_true", help="show no progress")
    recap.add_argument(
        "--exact",
        action="store_true",
        help="run the compatibility pipeline of montavo.montavo unchanged (download service, "
        "copied cuts, fixed pauses) instead of the engine; it takes --speed (any number above "
        "0), --voice, the services' origins and --media-root only",
    )
    recap.add_argument(
        "--media-root",
        metavar="DIR",
        help="with --exact: the folder the bundled download service may read local videos "
        "from (default: the folder of a local VIDEO)",
    )
    add_options(recap, "recap")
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
    demo.add_argument("--speed", type=float, default=1.5, metavar="X",
                      help="speed factor, from 0.1 to 10 (default 1.5)")  # fmt: skip
    demo.set_defaults(run=cmd_demo)
    voices = sub.add_parser(
        "voices",
        help="list, add and remove voices",
        description="The voices narration is spoken with here: espeak-ng's bundled voices "
        "and natural voices (Piper voices and Kokoro models) installed on this machine.",
    )
    voice_actions = voices.add_subparsers(dest="action", required=True, parser_class=_Parser)
    voice_list = voice_actions.add_parser("list", help="the bundled and the installed voices")
    voice_add = voice_actions.add_parser(
        "add",
        help="install a Piper voice or a Kokoro model",
        description="Install a natural voice, a path or an http(s) URL: a Piper voice X.onnx "
        "with X.onnx.json beside it (and its MODEL_CARD, if there is one), or a Kokoro model "
        "X.onnx with --styles (its vocabulary from --vocab, else vocab.json or config.json "
        "beside it). A Kokoro model's styles are spoken as X:STYLE, and X speaks the first "
        "(or --style).",
    )
    voice_add.add_argument("source", metavar="PATH|URL", help="the voice's .onnx file")
    voice_add.add_argument("--styles", metavar="PATH|URL", default=None,
                           help="a Kokoro model's styles: an .npz of style arrays, "
                           "such as voices-v1.0.bin")  # fmt: skip
    voice_add.add_argument("--vocab", metavar="PATH|URL", default=None,
                           help="a Kokoro model's vocabulary: JSON with "
                           '{"vocab": {symbol: id}}')  # fmt: skip
    voice_add.add_argument("--style", metavar="STYLE", default=None,
                           help="the style a Kokoro model's name alone speaks (default: the "
                           "first)")  # fmt: skip
    voice_add.add_argument("--allow-private", action="store_true",
                           help="let a URL lead to a loopback, private or link-local address "
                           "(a server of your own)")  # fmt: skip
    voice_remove = voice_actions.add_parser(
        "remove", help="remove an installed voice (a Kokoro model with all its styles)"
    )
    voice_remove.add_argument("name", metavar="NAME", help="the voice's name")
    for action in (voice_list, voice_add, voice_remove):
        action.add_argument("--voices-dir", metavar="DIR", default=None,
                            help="where natural voices are installed (default $MONTAVO_VOICES, "
                            "else ~/.local/share/montavo/voices)")  # fmt: skip
    voices.set_defaults(run=cmd_voices)
    from .jobs.cli import add_broker, add_subcommands, out_root, positive_int

    studio = sub.add_parser(
        "studio",
        help="make recaps in the browser",
        description="Serve the studio, a web page to choose the stretches of a video from the "
        "media folder (or a pasted URL), write and hear their narration, and render.",
    )
    studio.add_argument("--media-root", required=True, metavar="DIR",
                        help="the folder whose videos, sounds and segments files the studio "
                        "may read")  # fmt: skip
    studio.add_argument("--out-root", metavar="DIR", type=out_root,
                        help="where results go: a folder (default "
                        "~/.local/share/montavo/studio) or s3://BUCKET/PREFIX; with --broker, "
                        "the workers' --out-root")  # fmt: skip
    studio.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1)")  # fmt: skip
    studio.add_argument("--port", type=int, default=8080, help="port (default 8080)")
    add_broker(studio, required=False)
    studio.add_argument(
        "--jobs",
        type=positive_int,
        metavar="N",
        help="jobs at once without a broker (default: a job per four cores)",
    )
    add_options(studio, "studio", names=("speech_api", "speech_protocol"))
    from .jobs.trust import WEB_CHOICES

    studio.add_argument("--web-sources", choices=WEB_CHOICES, default="public",
                        metavar="off|public|any",
                        help="pasted URLs: none, to public addresses only (private, loopback and "
                        "link-local refused after DNS and on every redirect; the default), or "
                        "any; with --broker, the workers decide")  # fmt: skip
    studio.add_argument("--seconds", type=float, default=0, help=argparse.SUPPRESS)
    studio.set_defaults(run=cmd_studio, exact=False)
    add_subcommands(sub)
    for command in (recap, serve, demo, studio, voices):  # also after the subcommand's name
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


# What an interrupted command leaves, where there is more to say than that it stopped. The
# servers and the worker take a stop themselves and end well; one that reaches main came while
# they started or stopped, and left nothing of theirs.
_LEFT = {
    "demo": "nothing was written under the final name",  # its recap is the engine's
    "batch": "the jobs done are kept; the batch run again makes only the rest",
    **dict.fromkeys(
        ("submit", "cancel", "requeue", "forget"), "`montavo status` shows where the jobs stand"
    ),
}


def _left_when_interrupted(args: argparse.Namespace) -> str:
    if args.command == "recap":
        if args.exact:
            return "the working files are left as they were"
        return "nothing was written under the final name"
    return _LEFT.get(args.command, "")


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(bare_flags(sys.argv[1:] if argv is None else argv))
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
        left = _left_when_interrupted(args)
        print(f"\nmontavo: interrupted{f'; {left}' if left else ''}", file=sys.stderr)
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
