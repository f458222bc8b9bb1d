"""Each callable, on its success paths and on every kind of failure path, called many times:
the interpreter's allocated block count and the reference counts of the arguments stay put.

The stand-in services run in a child process here, so the jobs they keep do not count, and
urllib's parse cache is emptied around each measurement (it grows with every new URL, up to its
bound)."""

import gc
import json
import subprocess
import sys
import time
import urllib.parse
from types import SimpleNamespace

import pytest
import requests

from conftest import MONTAVO, FakeResponse, need_programs, python_env

# Beside other tests the machine's load changes how often a call polls and how much the host's
# own machinery holds at a given moment, which swamps a block a call.
pytestmark = pytest.mark.serial


@pytest.fixture(scope="module")
def remote_services(media_root):
    need_programs("espeak-ng", "ffmpeg", "wget")
    argv = [*MONTAVO, "serve", "--media-root", str(media_root)]
    with subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=python_env()) as proc:
        try:
            download = proc.stdout.readline().split()[2]
            speech = proc.stdout.readline().split()[2]
            yield SimpleNamespace(download=download, speech=speech)
        finally:
            proc.terminate()
            proc.wait(timeout=20)


@pytest.fixture
def quiet(mm, monkeypatch, remote_services):
    """Origins at the child's services, output to nowhere, sleeps of a few milliseconds."""
    monkeypatch.setattr(mm, "DOWNLOAD_API_ORIGIN", remote_services.download)
    monkeypatch.setattr(mm, "DOWNLOAD_SITE_ORIGIN", remote_services.download)
    monkeypatch.setattr(mm, "SPEECH_ORIGIN", remote_services.speech)
    monkeypatch.setattr(mm, "time", SimpleNamespace(sleep=lambda s: time.sleep(0.002)))
    with open("/dev/null", "w") as devnull:
        monkeypatch.setattr(sys, "stdout", devnull)
        yield


def settle() -> int:
    urllib.parse.clear_cache()
    gc.collect()
    return sys.getallocatedblocks()


def fresh(text: str) -> str:
    return "".join(list(text))  # a new object, counted on its own


def check_no_growth(call, args, n, expect=None, rounds=3):
    """Calls call(*args) n times in each of a few rounds, after as many calls of warm-up (the
    host's own caches, such as the codec and locale lookups of open(), fill in the first calls);
    each call must raise expect, if given. A leak of a block per call grows every round by at
    least n blocks; the host's own noise (bursts of a few hundred blocks, seen on paths that
    write a file and run a child, in plain Python as well) does not hit every round, so the
    smallest round decides. Reference counts of the arguments are exact."""

    def once():
        if expect is None:
            call(*args)
        else:
            with pytest.raises(expect):
                call(*args)

    for _ in range(n):
        once()
    counts = [sys.getrefcount(a) for a in args]
    growth = []
    for _ in range(rounds):
        before = settle()
        for _ in range(n):
            once()
        growth.append(settle() - before)
    assert [sys.getrefcount(a) for a in args] == counts
    assert min(growth) < n, f"blocks more per round of {n} calls: {growth}"


class Text(str):
    pass


ARGUMENT_ERRORS = [
    ("_build_atempo_chain", (), TypeError),
    ("_build_atempo_chain", ("2",), TypeError),
    ("_build_atempo_chain", (10**400,), OverflowError),
    ("_build_atempo_chain", (float("inf"),), ValueError),
    ("_download_video", ("u",), TypeError),
    ("_download_video", (None, "o"), TypeError),
    ("_generate_tts", ("t", "o", Text("v")), TypeError),
    ("run_recap", ("u", "s", 1.0), TypeError),
    ("run_recap", ("u", "s", "fast", "v"), TypeError),
    ("run_recap", ("u", "s", 1.0, "v", 7), TypeError),
]


@pytest.mark.parametrize("name,args,expect", ARGUMENT_ERRORS)
def test_argument_errors(mm, name, args, expect):
    check_no_growth(getattr(mm, name), args, 200, expect)


def test_keyword_errors(mm):
    def calls():
        for kwargs in ({"speed": 1.0, "x": 1}, {"sped": 1.0}):
            with pytest.raises(TypeError):
                mm._build_atempo_chain(**kwargs)
        with pytest.raises(TypeError):
            mm._download_video("u", url="v")
        with pytest.raises(TypeError):
            mm.run_recap(youtube_url="u", speed_factor=1.0, tts_voice="v")

    check_no_growth(calls, (), 200)


@pytest.mark.parametrize("speed", [1.5, 10.0, 1e300, float("nan")])
def test_tempo_chains(mm, speed):
    check_no_growth(mm._build_atempo_chain, (speed,), 1000)


def test_download_success(mm, quiet, media_root, tmp_path):
    args = (fresh(str(media_root / "source.mp4")), fresh(str(tmp_path / "movie.mp4")))
    check_no_growth(mm._download_video, args, 16)


def test_speech_success(mm, quiet, tmp_path):
    args = (fresh("A short line."), fresh(str(tmp_path / "voice.mp3")), fresh("en-us"))
    check_no_growth(mm._generate_tts, args, 16)


JOB = {"success": True, "id": 1, "progress_url": "p"}
DOWNLOAD_FAILURES = [
    ([FakeResponse(b"<html>")], requests.JSONDecodeError),
    ([FakeResponse(b"{}", 500)], requests.HTTPError),
    ([requests.ConnectionError("refused")], requests.ConnectionError),
    ([{"success": False}], Exception),
    ([[1]], AttributeError),
    ([{"success": True}], KeyError),
    ([JOB, {"progress": None}], TypeError),
    ([JOB, {"success": True, "progress": 1000}], KeyError),
    ([JOB, {"success": True, "progress": 10}], Exception),  # 60 polls, then the time-out
]
SLOW = {8}  # the time-out: 60 polls a call


@pytest.mark.parametrize("case", range(len(DOWNLOAD_FAILURES)))
def test_download_failures(mm, quiet, fake_requests, monkeypatch, case):
    answers, expect = DOWNLOAD_FAILURES[case]
    monkeypatch.setattr(mm, "time", SimpleNamespace(sleep=lambda s: None))
    fake = fake_requests(*answers)

    def call():
        fake.answers[:] = answers  # the script again, and no record kept
        fake.calls.clear()
        mm._download_video("u", "/nonexistent/movie.mp4")

    check_no_growth(call, (), 10 if case in SLOW else 50, expect)


SPEECH_FAILURES = [
    (FakeResponse({"audio_data": ""}, 500), Exception),
    (FakeResponse(b"nope"), requests.JSONDecodeError),
    ({"audio": ""}, KeyError),
    ({"audio_data": None}, TypeError),
    ({"audio_data": "abc"}, ValueError),  # binascii.Error, inside the with-block
]


@pytest.mark.parametrize("answer,expect", SPEECH_FAILURES)
def test_speech_failures(mm, quiet, fake_requests, tmp_path, answer, expect):
    fake = fake_requests(answer)

    def call(*args):
        fake.calls.clear()
        mm._generate_tts(*args)

    check_no_growth(call, ("t", str(tmp_path / "v.mp3"), "v"), 100, expect)
    fake.answers[:] = [{"audio_data": "AAAA"}]
    check_no_growth(call, ("t", "/nonexistent/v.mp3", "v"), 100, FileNotFoundError)


def segments(tmp_path, content) -> str:
    path = tmp_path / f"segments-{abs(hash(json.dumps(content)))}.json"
    path.write_text(json.dumps(content))
    return str(path)


RECAP_FAILURES = [
    # segments, exception, calls
    ([{"end": "1"}], KeyError, 16),
    ("{not json", json.JSONDecodeError, 16),
    ([{"start": 0, "end": 1, "voiceover": "Hi."}], TypeError, 8),
    ([{"start": "bad", "end": "1", "voiceover": "Hi."}], subprocess.CalledProcessError, 8),
    ([], subprocess.CalledProcessError, 8),
]


@pytest.mark.parametrize("content,expect,n", RECAP_FAILURES)
def test_recap_failures(mm, quiet, media_root, tmp_path, content, expect, n):
    if isinstance(content, str):
        path = tmp_path / "broken.json"
        path.write_text(content)
        seg = str(path)
    else:
        seg = segments(tmp_path, content)
    speed = float("1.0")  # a float of its own, not a shared constant
    args = (fresh(str(media_root / "source.mp4")), fresh(seg), speed, fresh("en-us"), str(tmp_path))
    check_no_growth(mm.run_recap, args, n, expect)


def test_recap_success(mm, quiet, media_root, tmp_path):
    seg = segments(tmp_path, [{"start": "0", "end": "1", "voiceover": "Hi."}])
    speed = float("1.5")
    args = (fresh(str(media_root / "source.mp4")), fresh(seg), speed, fresh("en-us"), str(tmp_path))
    check_no_growth(mm.run_recap, args, 6)
