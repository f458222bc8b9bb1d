"""The montavo command: argument errors, the early checks, demo end to end, serve on its port."""

import json
import os
import signal
import subprocess
import time
from types import SimpleNamespace

import pytest
import requests

from conftest import MONTAVO, need_programs, probe, python_env
from montavo import cli
from montavo.services import download as download_service

GOOD = [{"start": "0", "end": "1", "voiceover": "One."}]


@pytest.fixture
def segments(tmp_path):
    def write(content=GOOD, raw: bytes | None = None) -> str:
        path = tmp_path / "segments.json"
        path.write_bytes(raw if raw is not None else json.dumps(content).encode())
        return str(path)

    return write


def run_main(capsys, *argv) -> tuple[int, str, str]:
    try:
        status = cli.main([str(a) for a in argv])
    except SystemExit as exc:  # argparse's own exits
        status = exc.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(
    "speed,message",
    [
        ("0", "the speed must be a finite number above 0, not 0"),
        ("-1.5", "the speed must be a finite number above 0, not -1.5"),
        ("nan", "the speed must be a finite number above 0, not nan"),
        ("inf", "the speed must be a finite number above 0, not inf"),
        ("fast", "the speed must be a number, not 'fast'"),
    ],
)
def test_bad_speeds(capsys, tmp_path, media_root, segments, speed, message):
    out = tmp_path / "out"
    status, stdout, err = run_main(
        capsys,
        "recap",
        "--exact",
        media_root / "source.mp4",
        segments(),
        "--speed",
        speed,
        "--out",
        out,
    )
    assert status == 2 and stdout == ""
    assert err.count("\n") == 1 and message in err and err.startswith("montavo recap: error:")
    assert not out.exists()


BAD_SEGMENTS = [
    ({"start": "0"}, "must hold a JSON array of segments, not dict"),
    ("0-1", "must hold a JSON array of segments, not str"),
    (42, "must hold a JSON array of segments, not int"),
    (["x"], "segment 1 is not an object"),
    ([{"start": "0", "end": "1"}], "segment 1 has no 'voiceover'"),
    (GOOD + [{"start": 0, "end": "1", "voiceover": "x"}], "segment 2: 'start' must be a string"),
    ([{"start": "0", "end": "1", "voiceover": None}], "segment 1: 'voiceover' must be a string"),
    ([{"start": "0\u0000", "end": "1", "voiceover": "x"}], "segment 1 holds a NUL character"),
    (b"\xef\xbb\xbf[]", "is not valid JSON"),
    (b"[\xff]", "is not UTF-8 text"),
    (b"[" * 100000, "nests too deeply"),
    (
        b'[{"start": "0", "end": "1", "voiceover": "Fine."}, {"start": "1", "end": "2", "voiceover": "a \\ud800 b"}]',
        "segment 2: the voiceover holds a lone surrogate (character 3)",
    ),
]


@pytest.mark.parametrize("content,message", BAD_SEGMENTS)
def test_bad_segments_files_are_refused_before_any_download(
    capsys, tmp_path, media_root, segments, content, message
):
    raw = content if isinstance(content, bytes) else None
    out = tmp_path / "out"
    status, stdout, err = run_main(
        capsys, "recap", "--exact", media_root / "source.mp4", segments(content, raw), "--out", out
    )
    assert (status, stdout) == (2, "")
    assert err.count("\n") == 1 and message in err
    assert not out.exists()


def test_other_early_checks(capsys, tmp_path, media_root, segments, monkeypatch):
    source = media_root / "source.mp4"
    a_file = tmp_path / "file.txt"
    a_file.write_text("x")
    cases = [
        (["recap", "--exact", source, tmp_path / "none.json"], "segments file not found"),
        (
            ["recap", "--exact", source, segments(), "--out", a_file],
            "output path is not a directory",
        ),
        (
            ["recap", "--exact", "ftp://example.org/v.mp4", segments()],
            "cannot take 'ftp://example.org/v.mp4'",
        ),
        (
            ["recap", "--exact", "/etc/passwd", segments(), "--media-root", media_root],
            "outside the media root",
        ),
        (["recap", "--exact", source, segments(), "--voice", "xx-nope"], "unknown voice 'xx-nope'"),
        (
            ["recap", "--exact", source, segments(), "--download-api", "ftp://x"],
            "must be an origin such as",
        ),
        (
            ["recap", "--exact", source, segments(), "--download-site", "http://a.test"],
            "needs --download-api",
        ),
        (
            [
                "recap",
                "--exact",
                source,
                segments(),
                "--captions",
                "--music",
                "m.mp3",
                "--framing",
                "blur",
                "--no-cover",
            ],
            "does not take --captions, --framing, --music, --no-cover",
        ),
        (["recap", source, segments(), "--media-root", media_root], "--media-root is for --exact"),
        (["frobnicate"], "invalid choice"),
        (["recap", "--exact", source], "the following arguments are required: SEGMENTS.json"),
    ]
    for argv, message in cases:
        status, stdout, err = run_main(capsys, *argv)
        assert status == 2 and err.count("\n") == 1 and message in err, (argv, err)
    assert a_file.read_text() == "x"

    monkeypatch.setattr(download_service, "ytdlp_installed", lambda: False)
    status, _, err = run_main(capsys, "recap", "--exact", "https://youtu.be/abc", segments())
    assert status == 2 and "need yt-dlp: pip install 'montavo[youtube]'" in err

    monkeypatch.setenv("PATH", str(tmp_path))
    status, _, err = run_main(
        capsys, "recap", "--exact", source, segments(), "--out", tmp_path / "out"
    )
    assert status == 2 and "not found on PATH: ffmpeg, wget" in err
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def shared_services(media_root):
    """The stand-ins as `montavo serve` runs them, without a secret, so that an origin option
    can name them."""
    from montavo.services.download import DownloadService
    from montavo.services.speech import SpeechService

    with (
        DownloadService(media_root, secret=False) as download,
        SpeechService(secret=False) as speech,
    ):
        yield SimpleNamespace(download=download, speech=speech)


@pytest.mark.parametrize(
    ("argv", "given"),
    [
        (["--captions", "v.mp4", "s.json"], {"captions": "bold"}),
        (["v.mp4", "--speed", "2", "s.json", "--captions"], {"speed": 2.0, "captions": "bold"}),
        (["--captions", "word", "--no-cover", "v.mp4", "s.json"], {"captions": "word", "cover": False}),
        (["--loudness", "off", "v.mp4", "--framing", "blur", "s.json"], {"loudness": None, "framing": "blur"}),
    ],
)  # fmt: skip
def test_options_anywhere_among_the_arguments(argv, given):
    args = cli.build_parser().parse_args(cli.bare_flags(["recap", *argv]))
    assert (args.url, args.segments) == ("v.mp4", "s.json")
    assert cli.recap_options(args) == given


def test_an_output_directory_named_like_an_option(
    capsys, clock, media_root, tmp_path, segments, monkeypatch
):
    need_programs("ffmpeg", "wget", "espeak-ng")
    monkeypatch.chdir(tmp_path)
    status, stdout, err = run_main(
        capsys, "recap", "--exact", media_root / "source.mp4", segments(), "--out=-x"
    )
    assert status == 0, err
    assert probe(tmp_path / "-x" / "FINAL_RECAP.mp4")["streams"]["video"]["height"] == 1920


def test_a_run_against_given_services_restores_the_settings(
    mm, capsys, shared_services, clock, media_root, tmp_path, segments
):
    services = shared_services
    before = (mm.DOWNLOAD_API_ORIGIN, mm.SPEECH_ORIGIN)
    origin = services.download.origin
    status, stdout, err = run_main(
        capsys, "recap", "--exact", media_root / "source.mp4", segments(), "--out", tmp_path / "out",
        "--download-api", origin + "/", "--speech-api", services.speech.origin, "--speed", "2",
    )  # fmt: skip
    assert status == 0, err
    assert stdout.endswith(f"montavo: recap written to {tmp_path}/out/FINAL_RECAP.mp4\n")
    assert (mm.DOWNLOAD_API_ORIGIN, mm.SPEECH_ORIGIN) == before


def test_a_failed_run_is_one_line_without_debug_and_a_traceback_with_it(
    capsys, shared_services, clock, media_root, tmp_path, segments
):
    services = shared_services
    argv = ["recap", "--exact", media_root / "source.mp4", segments([{"start": "x", "end": "1", "voiceover": "Hi."}]),
            "--out", tmp_path / "out", "--download-api", services.download.origin,
            "--speech-api", services.speech.origin]  # fmt: skip
    status, _, err = run_main(capsys, *argv)
    assert status == 1
    assert err.strip() == "montavo recap: failed: ffmpeg failed with exit status 1"
    with pytest.raises(subprocess.CalledProcessError):
        cli.main(["--debug", *map(str, argv)])


def montavo(*argv, **kwargs):
    return subprocess.run([*MONTAVO, *map(str, argv)],
                          capture_output=True, text=True, timeout=300, env=python_env(), **kwargs)  # fmt: skip


def test_help_on_every_subcommand():
    for argv in [[], ["recap"], ["serve"], ["demo"]]:
        done = montavo(*argv, "--help")
        assert done.returncode == 0 and done.stdout.startswith("usage: montavo"), argv


def test_demo_end_to_end(tmp_path):
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    done = montavo(
        "demo", "--out", "demo", cwd=tmp_path
    )  # a relative directory, as make demo gives
    assert done.returncode == 0, done.stderr
    result = tmp_path / "demo" / "recap" / "FINAL_RECAP.mp4"
    assert "The vertical recap is demo/recap/FINAL_RECAP.mp4" in done.stdout
    video = probe(result)["streams"]["video"]
    assert (video["width"], video["height"]) == (1080, 1920)
    assert (tmp_path / "demo" / "preview.png").stat().st_size > 1000
    finals = ["FINAL_RECAP.jpg", "FINAL_RECAP.mp4", "FINAL_RECAP.srt", "FINAL_RECAP.vtt"]
    assert sorted(os.listdir(result.parent)) == finals  # captions and a cover, as shown


def test_serve_answers_on_its_ports_until_stopped(tmp_path):
    need_programs("espeak-ng", "ffmpeg")
    argv = [*MONTAVO, "serve", "--media-root", str(tmp_path)]
    with subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=python_env()) as proc:
        try:
            download = proc.stdout.readline().split()[2]
            speech = proc.stdout.readline().split()[2]
            assert download.startswith("http://127.0.0.1:") and speech.startswith(
                "http://127.0.0.1:"
            )
            answer = requests.get(
                f"{download}/ajax/download.php?format=1080&url=missing.mp4", timeout=10
            )
            assert answer.json() == {"success": False, "error": "no such file in the media root"}
            spoken = requests.post(f"{speech}/api/generate-audio-frontend",
                                   json={"text": "Hi.", "voice": "en-us"}, timeout=30)  # fmt: skip
            assert spoken.json()["audio_data"].startswith("data:audio/mpeg;base64,")
        finally:
            proc.send_signal(signal.SIGINT)
            assert proc.wait(timeout=20) == 0
    with pytest.raises(requests.ConnectionError):
        requests.get(download, timeout=2)


def test_ctrl_c_stops_a_run_and_leaves_its_files(tmp_path, media_root, segments):
    need_programs("ffmpeg", "wget", "espeak-ng")
    out = tmp_path / "out"
    (out).mkdir()
    (out / "merged_0.mp4").write_bytes(b"from an earlier run")
    argv = [*MONTAVO, "recap", "--exact", str(media_root / "source.mp4"), segments(),
            "--out", str(out)]  # fmt: skip
    with subprocess.Popen(
        argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env()
    ) as proc:
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if proc.stdout.readline().startswith("⏳ Processing job"):
                    break
            proc.send_signal(signal.SIGINT)  # during the first 3-second wait for the job
            assert proc.wait(timeout=30) == 130
            assert "interrupted" in proc.stderr.read()
        finally:
            proc.kill()
    assert sorted(os.listdir(out)) == ["merged_0.mp4"]


BROKER = "redis://127.0.0.1:1/0"
FINAL = "; nothing was written under the final name"
ASK_STATUS = "; `montavo status` shows where the jobs stand"


@pytest.mark.parametrize(
    ("argv", "left"),
    [
        (["recap", "v.mp4", "s.json"], FINAL),
        (["recap", "--exact", "v.mp4", "s.json"], "; the working files are left as they were"),
        (["demo"], FINAL),
        (["batch", "jobs.jsonl", "--out-root", "out"],
         "; the jobs done are kept; the batch run again makes only the rest"),
        (["submit", "jobs.jsonl", "--broker", BROKER], ASK_STATUS),
        (["cancel", "j", "--broker", BROKER], ASK_STATUS),
        (["requeue", "j", "--broker", BROKER], ASK_STATUS),
        (["forget", "j", "--broker", BROKER], ASK_STATUS),
        (["serve"], ""),
        (["studio", "--media-root", "media"], ""),
        (["worker", "--broker", BROKER, "--out-root", "out"], ""),
        (["status", "--broker", BROKER], ""),
    ],
)  # fmt: skip
def test_an_interrupted_command_says_only_what_is_true_of_it(capsys, monkeypatch, argv, left):
    # Ctrl-C as it lands in the command's run: where exactly does not change what is said.
    def interrupted(args):
        raise KeyboardInterrupt

    parse = cli._Parser.parse_args

    def parse_args(self, *a, **k):
        return SimpleNamespace(**vars(parse(self, *a, **k)) | {"run": interrupted})

    monkeypatch.setattr(cli._Parser, "parse_args", parse_args)
    assert run_main(capsys, *argv) == (130, "", f"\nmontavo: interrupted{left}\n")
