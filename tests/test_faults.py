"""Faults injected around the module: peers that break off, stall, send half an answer or go
away; a wget that is killed; an ffmpeg that fails at each of its steps; a disk that fills. Each
ends in the stated exception with exactly the stated files left, and every wait in these tests
is bounded."""

import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
import requests

from conftest import RawPeer, entries, make_video, need_programs
from montavo import _engine
from montavo.errors import RenderError

JOB = {"success": True, "id": 1, "progress_url": None}  # progress_url filled per test


@pytest.fixture
def peer():
    made = []

    def make(answer):
        made.append(RawPeer(answer))
        return made[-1]

    yield make
    for p in made:
        p.close()


def http(status, body: bytes, length=None, ctype="application/json") -> bytes:
    length = len(body) if length is None else length
    head = f"HTTP/1.1 {status} X\r\nContent-Type: {ctype}\r\nContent-Length: {length}\r\n"
    return head.encode() + b"Connection: close\r\n\r\n" + body


def cut_off(conn, _):  # half an answer, then the connection closes
    conn.sendall(http(200, b'{"success": tr', length=200))


def half_json(conn, _):  # a whole answer whose JSON stops short
    conn.sendall(http(200, b'{"success": tr'))


def stall(conn, _):  # answers only after the client's time-out
    time.sleep(1.0)
    conn.sendall(http(200, b"{}"))


class ShortTimeouts:
    """The real requests, with each time-out the module gives divided by 100 (so 30, 15 and 60
    seconds become 0.3, 0.15 and 0.6) and recorded."""

    def __init__(self):
        self.timeouts = []

    def get(self, url, **kwargs):
        self.timeouts.append(kwargs["timeout"])
        return requests.get(url, **dict(kwargs, timeout=kwargs["timeout"] / 100))

    def post(self, url, **kwargs):
        self.timeouts.append(kwargs["timeout"])
        return requests.post(url, **dict(kwargs, timeout=kwargs["timeout"] / 100))


@pytest.fixture
def short_timeouts(mm, monkeypatch):
    proxy = ShortTimeouts()
    monkeypatch.setattr(mm, "requests", proxy)
    return proxy


BROKEN_PEERS = [
    # answer, exception on the job request, on a poll, on the speech request
    (cut_off, requests.exceptions.ChunkedEncodingError, requests.exceptions.ChunkedEncodingError,
     requests.exceptions.ChunkedEncodingError),
    (half_json, requests.JSONDecodeError, requests.JSONDecodeError, requests.JSONDecodeError),
    (stall, requests.exceptions.ReadTimeout, requests.exceptions.ReadTimeout,
     requests.exceptions.ReadTimeout),
]  # fmt: skip


@pytest.mark.parametrize("answer,on_job,on_poll,on_speech", BROKEN_PEERS)
def test_broken_peers(
    mm, monkeypatch, clock, peer, short_timeouts, tmp_path, answer, on_job, on_poll, on_speech
):
    bad = peer(answer)
    # The job request meets the broken peer.
    monkeypatch.setattr(mm, "DOWNLOAD_API_ORIGIN", bad.origin)
    with pytest.raises(on_job) as info:
        mm._download_video("u", str(tmp_path / "movie.mp4"))
    line = 43 if on_job is requests.JSONDecodeError else 41
    assert entries(info.value) == [("_download_video", line)]

    # A good job answer, then a poll that meets the broken peer.
    job = json.dumps(dict(JOB, progress_url=f"{bad.origin}/p")).encode()
    good = peer(lambda conn, _: conn.sendall(http(200, job)))
    monkeypatch.setattr(mm, "DOWNLOAD_API_ORIGIN", good.origin)
    with pytest.raises(on_poll) as info:
        mm._download_video("u", str(tmp_path / "movie.mp4"))
    assert entries(info.value) == [("_download_video", 55)]
    assert bad.requests == 2 and good.requests == 1  # nothing was tried again

    out = tmp_path / "voice.mp3"
    out.write_bytes(b"kept")
    monkeypatch.setattr(mm, "SPEECH_ORIGIN", bad.origin)
    with pytest.raises(on_speech) as info:
        mm._generate_tts("Hi.", str(out), "en-us")
    assert entries(info.value) == [
        ("_generate_tts", 91 if on_speech is requests.JSONDecodeError else 87)
    ]
    assert out.read_bytes() == b"kept" and not (tmp_path / "movie.mp4").exists()
    assert short_timeouts.timeouts == [30, 30, 15, 60]


def test_a_service_that_goes_away_between_polls(mm, monkeypatch, media_root, tmp_path, capsys):
    from montavo.services.download import DownloadService

    service = DownloadService(media_root).start()
    monkeypatch.setattr(mm, "DOWNLOAD_API_ORIGIN", service.origin)
    monkeypatch.setattr(mm, "DOWNLOAD_SITE_ORIGIN", service.origin)
    monkeypatch.setattr(mm, "time", SimpleNamespace(sleep=lambda s: service.stop()))
    with pytest.raises(requests.ConnectionError) as info:
        mm._download_video("source.mp4", str(tmp_path / "movie.mp4"))
    assert entries(info.value) == [("_download_video", 55)]
    assert capsys.readouterr().out.endswith(
        "⏳ Processing job " + info.value.request.url.split("id=")[1] + "...\n"
    )
    assert not (tmp_path / "movie.mp4").exists()


def dribble(conn, _):
    """A large file sent a few bytes at a time, so the download is still running when killed."""
    conn.sendall(http(200, b"", length=10_000_000, ctype="video/mp4"))
    for _ in range(200):  # bounded: at most about 10 s
        conn.sendall(b"\0" * 64)
        time.sleep(0.05)


def children(name: str) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            comm, rest = stat[stat.index("(") + 1 : stat.rindex(")")], stat[stat.rindex(")") + 2 :]
            if comm == name and int(rest.split()[1]) == os.getpid():
                found.append(int(entry.name))
    return found


def test_a_killed_wget(mm, fake_requests, clock, peer, tmp_path):
    need_programs("wget")
    slow = peer(dribble)
    fake_requests(
        dict(JOB, progress_url="p"),
        {"success": True, "progress": 1000, "download_url": f"{slow.origin}/v.mp4"},
    )
    out = tmp_path / "movie.mp4"

    def killer():
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if out.exists() and out.stat().st_size > 0:
                for pid in children("wget"):
                    os.kill(pid, signal.SIGKILL)
                return
            time.sleep(0.02)

    thread = threading.Thread(target=killer)
    thread.start()
    with pytest.raises(subprocess.CalledProcessError) as info:
        mm._download_video("u", str(out))
    thread.join(timeout=15)
    assert info.value.returncode == -signal.SIGKILL
    assert entries(info.value) == [("_download_video", 66)]
    assert 0 < out.stat().st_size < 10_000_000  # what was written stays


SEGMENTS = [{"start": "0", "end": "1", "voiceover": "One."}]

# Which run of ffmpeg fails, told apart by an argument only it has.
FFMPEG_STEPS = [
    # marker, exception line, files left
    ("-an", 165, ["movie.mp4", "voice_0.mp3"]),
    ("-shortest", 175, ["clip_0.mp4", "movie.mp4", "voice_0.mp3"]),
    ("concat", 199, ["filelist.txt", "merged_0.mp4", "movie.mp4"]),
    # The failed hardware attempt has already left an empty FINAL_RECAP.mp4.
    (
        "libx264",
        232,
        ["FINAL_RECAP.mp4", "filelist.txt", "horizontal_final.mp4", "merged_0.mp4", "movie.mp4"],
    ),
]


def failing_ffmpeg(bin_dir: Path, marker: str) -> None:
    script = bin_dir / "ffmpeg"
    script.write_text(
        f"#!{sys.executable}\n"
        "import os, sys\n"
        f"if {marker!r} in sys.argv:\n"
        "    sys.exit(1)\n"
        f"os.execv({shutil.which('ffmpeg')!r}, ['ffmpeg'] + sys.argv[1:])\n"
    )
    script.chmod(0o755)


@pytest.mark.parametrize("marker,line,left", FFMPEG_STEPS)
def test_ffmpeg_failing_at_each_step(
    mm, services, clock, media_root, tmp_path, monkeypatch, marker, line, left
):
    need_programs("ffmpeg", "wget")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    failing_ffmpeg(bin_dir, marker)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    out = tmp_path / "out"
    out.mkdir()
    seg = tmp_path / "segments.json"
    seg.write_text(json.dumps(SEGMENTS))
    with pytest.raises(subprocess.CalledProcessError) as info:
        mm.run_recap(str(media_root / "source.mp4"), str(seg), 1.0, "en-us", str(out))
    assert info.value.returncode == 1
    assert entries(info.value) == [("run_recap", line)]
    assert sorted(os.listdir(out)) == left


@pytest.fixture
def small_disk(tmp_path):
    """A directory on a 256 KiB file system where the machine lets tests mount one; otherwise
    None (the tests then use /dev/full, which fails every write the same way)."""
    path = tmp_path / "small"
    path.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(path)],
                          capture_output=True)  # fmt: skip
    if done.returncode != 0:
        yield None
        return
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


def fill(path: Path) -> None:
    with open(path / "filler", "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError as exc:
            assert exc.errno == errno.ENOSPC


def test_a_disk_that_fills_while_the_voice_is_written(mm, fake_requests, small_disk, tmp_path):
    import base64

    fake_requests(
        {"audio_data": "data:audio/mpeg;base64," + base64.b64encode(b"\1" * 300_000).decode()}
    )
    if small_disk is not None:
        fill(small_disk)
        target = small_disk / "voice.mp3"
    else:
        target = tmp_path / "voice.mp3"
        target.symlink_to("/dev/full")
    with pytest.raises(OSError) as info:
        mm._generate_tts("Hi.", str(target), "en-us")
    assert info.value.errno == errno.ENOSPC
    assert entries(info.value) == [("_generate_tts", 93), ("_generate_tts", 94)]
    if small_disk is not None:
        assert target.stat().st_size < 300_000


def test_a_disk_that_fills_during_the_download(
    mm, services, clock, media_root, small_disk, tmp_path
):
    if small_disk is None:
        pytest.skip("this machine does not let tests mount a small file system")
    big = media_root / "big.mp4"
    if not big.exists():
        # A real video: the download service takes only media containers.
        make_video(big, seconds=8, size="1280x720")
    assert big.stat().st_size > 300_000  # more than the small disk holds
    seg = tmp_path / "segments.json"
    seg.write_text(json.dumps(SEGMENTS))
    with pytest.raises(subprocess.CalledProcessError) as info:
        mm.run_recap(str(big), str(seg), 1.0, "en-us", str(small_disk))
    assert info.value.returncode == 3  # wget: file I/O error
    assert entries(info.value) == [("run_recap", 143), ("_download_video", 66)]
    assert sorted(os.listdir(small_disk)) == ["movie.mp4"]


# What ffmpeg says, as the engine passes it on: each component named, never its address.
KEPT = 64 * 1024  # the last part of a child's standard error that is kept
CUT = "[h264 @ 0x55d4c0ffee00] cut here\n"
TAIL = "z" * (KEPT - 16 - 1) + "\n"  # the kept part begins 16 bytes before CUT's end


@pytest.mark.parametrize(
    "said,passed_on",
    [
        ("[h264 @ 0x55d4c0ffee00] bad frame\n", "[h264] bad frame\n"),
        ("[in#0/rawvideo @ 0x7f0aB1] [sws @ 0x1] scaled\n", "[in#0/rawvideo] [sws] scaled\n"),
        # not addresses: no hex digits, or no bracket after them
        ("mail me @ 0x] or @ 0xbeef, @ 0xzz]\n", "mail me @ 0x] or @ 0xbeef, @ 0xzz]\n"),
        # the line whose start was not kept goes whole, with the address it was cut in
        (CUT + TAIL, TAIL),
    ],
    ids=["one", "several", "lookalikes", "cut line"],
)
def test_standard_error_names_no_address(said, passed_on):
    status, _, err, _ = _engine.run(["sh", "-c", 'printf "%s" "$1" >&2; exit 3', "sh", said])
    assert (status, err) == (3, passed_on)


BAD_ENCODE = ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=s=64x64:d=1",
              "-c:v", "libx264", "-profile:v", "bogus", "-f", "null", "-"]  # fmt: skip


def _render(argv):
    with pytest.raises(RenderError) as caught:
        _engine.render(argv, 1.0)
    return str(caught.value)


def _render_all(argv):
    return _engine.render_all([["true"], argv], 2)[1]


@pytest.mark.parametrize("call", [lambda a: _engine.run(a, timeout=30)[2], _render, _render_all],
                         ids=["run", "render", "render_all"])  # fmt: skip
def test_a_failed_ffmpeg_is_told_without_its_addresses(call):
    need_programs("ffmpeg")
    told = call(BAD_ENCODE)
    assert "[libx264] Error setting profile bogus." in told
    assert " @ 0x" not in told
