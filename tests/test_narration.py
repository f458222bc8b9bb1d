"""The recap's speech client, over real HTTP on 127.0.0.1: against the stand-in service, and
against a scripted server for the answers the stand-in never gives (busy, broken, slow)."""

from __future__ import annotations

import base64
import json
import logging
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pytest

from conftest import need_programs, probe
from montavo import narration
from montavo.errors import SpeechError
from montavo.narration import default_cache_dir, speak_all

AUDIO = b"ID3\x04\x00\x00\x00\x00\x00\x00" + bytes(range(256))
KEY = "sk-test-0123456789abcdef"


@pytest.fixture
def speech(speech_service):
    need_programs("espeak-ng", "ffmpeg", "ffprobe")
    speech_service.reset_requests()
    return speech_service


@pytest.fixture
def pauses(monkeypatch) -> list[float]:
    """Back-offs are recorded, not waited out."""
    waited: list[float] = []

    def pause(stop, seconds):
        waited.append(seconds)
        if stop.is_set():
            raise narration._Stopped

    monkeypatch.setattr(narration, "_pause", pause)
    return waited


# The scripted server. An answer is (status, headers, body); DROP closes the connection without
# one, and a body of CUT promises more bytes than it sends.
DROP = object()
CUT = object()


def ok(audio: bytes = AUDIO, protocol: str = "montavo"):
    if protocol == "openai":
        return 200, {"Content-Type": "audio/mpeg"}, audio
    data = "data:audio/mpeg;base64," + base64.b64encode(audio).decode()
    return 200, {}, json.dumps({"audio_data": data}).encode()


def error(status: int, message: str = "nope", headers: dict | None = None):
    return status, headers or {}, json.dumps({"error": message}).encode()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def do_POST(self):  # noqa: N802
        fake: Fake = self.server.fake
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with fake.lock:
            fake.requests.append((self.path, self.headers, body))
            text = body.get("text", body.get("input"))
            fake.seen[text] = fake.seen.get(text, 0) + 1
            attempt = fake.seen[text]
            fake.in_flight += 1
            fake.max_in_flight = max(fake.max_in_flight, fake.in_flight)
        try:
            answer = fake.answer(text, attempt)
        finally:
            with fake.lock:
                fake.in_flight -= 1
        if answer is DROP:
            self.close_connection = True
            return
        status, headers, payload = answer
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if payload is CUT:
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"audio_')
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


class Fake:
    """A speech service whose answer to each request is answer(text, attempt), attempt from 1."""

    def __init__(self, answer):
        self.answer = answer
        self.lock = threading.Lock()
        self.requests: list[tuple[str, Any, dict]] = []
        self.seen: dict[str, int] = {}
        self.in_flight = self.max_in_flight = 0
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.fake = self
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(
            target=self.server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True
        ).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def fake():
    servers: list[Fake] = []

    def start(answer) -> Fake:
        servers.append(Fake(answer))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def join_workers():
    """Waits for workers a failed call left behind, so what they do is over before a check."""
    for thread in threading.enumerate():
        if thread.name.startswith("montavo-speech"):
            thread.join(10)
            assert not thread.is_alive()


# Against the stand-in service


@pytest.mark.parametrize("protocol", ["montavo", "openai"])
def test_speaks_every_segment_in_order(speech, tmp_path, protocol):
    texts = ["The first part.", "A second, longer part of the story."]
    done = []
    paths = speak_all(
        texts,
        voice="en-us",
        api=speech.origin + "/",
        protocol=protocol,
        workdir=tmp_path,
        on_done=lambda i, cached: done.append((i, cached)),
    )
    assert paths == [tmp_path / "voice_1.mp3", tmp_path / "voice_2.mp3"]
    durations = []
    for path in paths:
        info = probe(path)
        assert info["streams"]["audio"]["codec_name"] == "mp3"
        durations.append(info["duration"])
    assert 0.3 < durations[0] < durations[1]
    assert sorted(done) == [(0, False), (1, False)]
    assert speech.requests_received == 2
    assert not [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")]


def test_the_cache_spares_the_service(speech, tmp_path):
    cache = tmp_path / "cache"
    texts = ["One.", "Two.", "Three."]

    def run(texts, workdir, voice="en-us", protocol="montavo", model="tts-1"):
        done = []
        paths = speak_all(texts, voice=voice, api=speech.origin, protocol=protocol,
                          workdir=tmp_path / workdir, cache_dir=cache, model=model,
                          on_done=lambda i, cached: done.append((i, cached)))  # fmt: skip
        return paths, sorted(done), speech.reset_requests()

    first, _, asked = run(texts, "a")
    assert asked == 3 and len(list(cache.glob("*.mp3"))) == 3
    again, done, asked = run(texts, "b")
    assert asked == 0 and done == [(0, True), (1, True), (2, True)]
    assert [p.read_bytes() for p in again] == [p.read_bytes() for p in first]

    # Only what was never spoken with these settings is asked for.
    assert run(["One.", "Four.", "Three."], "c")[2] == 1
    assert run(texts, "d", voice="en-gb")[2] == 3
    assert run(texts, "e", protocol="openai")[2] == 3
    assert run(texts, "f", protocol="openai")[2] == 0
    assert run(texts, "g", protocol="openai", model="tts-1-hd")[2] == 3

    # An empty or damaged entry is spoken again and mended.
    entries = sorted(cache.glob("*.mp3"))[:2]
    entries[0].write_bytes(b"")
    entries[1].write_bytes(b"\0" * 500)
    left = {p: p.read_bytes() for p in cache.glob("*.mp3") if p not in entries}
    total = sum(run(t, w, **kw)[2] for t, w, kw in [
        (texts, "h", {}), (["Four."], "i", {}), (texts, "j", {"voice": "en-gb"}),
        (texts, "k", {"protocol": "openai"}), (texts, "l", {"protocol": "openai", "model": "tts-1-hd"}),
    ])  # fmt: skip
    assert total == 2
    assert all(probe(p)["streams"]["audio"]["codec_name"] == "mp3" for p in entries)
    assert {p: p.read_bytes() for p in left} == left


@pytest.mark.parametrize(
    "protocol,texts,voice,segment,detail",
    [
        ("montavo", ["Fine.", "   "], "en-us", 2, "the text is empty"),
        ("montavo", ["Fine."], "xx-nope", 1, "unknown voice 'xx-nope'"),
        ("openai", ["Fine.", "Fine too.", "x" * 6000], "en-us", 3, "longer than 5000 characters"),
        ("openai", ["Fine."], "xx-nope", 1, "unknown voice 'xx-nope'"),
    ],
)
def test_a_refusal_is_not_retried(
    speech, tmp_path, pauses, protocol, texts, voice, segment, detail
):
    with pytest.raises(SpeechError) as info:
        speak_all(texts, voice=voice, api=speech.origin, protocol=protocol, workdir=tmp_path,
                  max_parallel=1)  # fmt: skip
    exc = info.value
    assert exc.segment == segment and not exc.transient
    assert str(exc).startswith(f"segment {segment}: ")
    assert detail in str(exc) and ("HTTP 400" in str(exc) or "HTTP 413" in str(exc))
    assert pauses == [] and speech.requests_received == segment
    assert not (tmp_path / f"voice_{segment}.mp3").exists()


def test_text_that_cannot_be_utf8_is_refused_before_any_request(speech, tmp_path):
    with pytest.raises(SpeechError) as info:
        speak_all(["Fine.", "bad \ud800 half"], voice="en-us", api=speech.origin, workdir=tmp_path)
    assert info.value.segment == 2 and "UTF-8" in str(info.value)
    assert speech.requests_received == 0
    cancel = threading.Event()
    cancel.set()
    with pytest.raises(SpeechError, match="cancelled"):
        speak_all(["Fine."], voice="en-us", api=speech.origin, workdir=tmp_path, cancel=cancel)
    assert speech.requests_received == 0 and list(tmp_path.iterdir()) == []


# Against the scripted server


def test_at_most_max_parallel_requests_at_once(fake, tmp_path):
    gate = threading.Condition()

    def answer(text, attempt):
        with gate:
            gate.notify_all()
            # Held until the client has as many requests open as it may (or all of them), and a
            # moment more, so that one past the bound would be seen.
            gate.wait_for(lambda: server.in_flight >= 4 or len(server.requests) == 8, timeout=5)
            gate.wait(0.05)
        return ok(text.encode())

    server = fake(answer)
    texts = [f"text {i}" for i in range(8)]
    paths = speak_all(texts, voice="v", api=server.origin, workdir=tmp_path, max_parallel=4)
    assert server.max_in_flight == 4 and len(server.requests) == 8
    assert [p.read_bytes() for p in paths] == [t.encode() for t in texts]


@pytest.mark.parametrize(
    "script,waits",
    [
        # answers before the good one, the back-offs expected (None: backoff doubled, jittered)
        ([error(429)], [None]),
        ([error(500), error(502, "bad gateway"), error(504)], [None, None, None]),
        ([error(503, headers={"Retry-After": "7"})], [7.0]),
        ([error(429, headers={"Retry-After": "86400"})], [narration.MAX_RETRY_AFTER]),
        ([error(503, headers={"Retry-After": "Thu, 01 Jan 1970 00:00:00 GMT"})], [0.0]),
        ([error(503, headers={"Retry-After": "soon"})], [None]),
        ([error(500, headers={"Retry-After": "7"})], [None]),
        ([DROP, (200, {}, CUT)], [None, None]),
    ],
)
@pytest.mark.parametrize("protocol", ["montavo", "openai"])
def test_passing_trouble_is_retried(fake, tmp_path, pauses, protocol, script, waits):
    server = fake(lambda text, n: script[n - 1] if n <= len(script) else ok(protocol=protocol))
    [path] = speak_all(["Hello."], voice="v", api=server.origin, protocol=protocol,
                       workdir=tmp_path, backoff=0.2)  # fmt: skip
    assert path.read_bytes() == AUDIO
    assert len(server.requests) == len(script) + 1
    assert len(pauses) == len(waits)
    for k, (waited, expected) in enumerate(zip(pauses, waits, strict=True)):
        if expected is None:
            assert 0.2 * 2**k * 0.5 <= waited <= 0.2 * 2**k * 1.5
        else:
            assert waited == expected


def test_gives_up_after_the_last_retry(fake, tmp_path, pauses):
    server = fake(lambda text, n: error(500, "x" * 1000) if text == "bad" else ok())
    with pytest.raises(SpeechError) as info:
        speak_all(["good", "bad"], voice="v", api=server.origin, workdir=tmp_path, retries=2)
    exc = info.value
    assert exc.segment == 2 and exc.transient
    assert server.seen["bad"] == 3 and len(pauses) == 2
    assert "HTTP 500" in str(exc) and "(3 attempts)" in str(exc)
    assert "x" * 150 in str(exc) and "x" * 250 not in str(exc)  # the service's text, cut short

    server.close()  # nothing listens any more
    with pytest.raises(SpeechError) as info:
        speak_all(["good"], voice="v", api=server.origin, workdir=tmp_path / "w", retries=1)
    assert info.value.transient and info.value.segment == 1
    assert "cannot reach the speech service" in str(info.value)


@pytest.mark.parametrize(
    "protocol,answer,message",
    [
        ("montavo", (200, {}, b"<html>hello</html>"), "without JSON"),
        ("montavo", (200, {}, b'{"audio": "SUQz"}'), "without audio_data"),
        ("montavo", (200, {}, b'{"audio_data": null}'), "without audio_data"),
        ("montavo", (200, {}, b'["SUQz"]'), "without audio_data"),
        ("montavo", (200, {}, b'{"audio_data": "data:audio/mpeg;base64,abc"}'), "not base64"),
        ("montavo", (200, {}, b'{"audio_data": "data:image/png;base64,SUQz"}'), "not base64"),
        ("montavo", (200, {}, b'{"audio_data": "SUQz\\u00e9"}'), "not base64"),
        ("montavo", (200, {}, b'{"audio_data": "SUQz*"}'), "not base64"),
        ("montavo", (200, {}, b'{"audio_data": "data:audio/mpeg;base64,"}'), "no audio"),
        ("openai", (200, {"Content-Type": "audio/mpeg"}, b""), "no audio"),
        ("montavo", (204, {}, b""), "HTTP 204"),
        ("openai", error(404, "not found"), "HTTP 404 for voice 'v': not found"),
        ("openai", (400, {}, b'{"error": {"message": "bad  \\n voice"}}'), "HTTP 400 for voice 'v': bad voice"),
    ],
)  # fmt: skip
def test_a_useless_answer_is_a_lasting_fault(fake, tmp_path, pauses, protocol, answer, message):
    server = fake(lambda text, n: answer if text == "b" else ok(protocol=protocol))
    with pytest.raises(SpeechError) as info:
        speak_all(["a", "b"], voice="v", api=server.origin, protocol=protocol, workdir=tmp_path,
                  cache_dir=tmp_path / "cache")  # fmt: skip
    assert info.value.segment == 2 and not info.value.transient
    assert message in str(info.value)
    assert server.seen["b"] == 1 and pauses == []
    assert not (tmp_path / "voice_2.mp3").exists()


def test_the_montavo_data_url_prefix_rule(fake, tmp_path):
    b64 = base64.b64encode(AUDIO).decode()
    answers = {
        "plain": b64,
        "mpeg": "data:audio/mpeg;base64," + b64,
        "wav": "data:audio/wav;codecs=1;base64," + b64,
    }
    server = fake(lambda text, n: (200, {}, json.dumps({"audio_data": answers[text]}).encode()))
    paths = speak_all(list(answers), voice="v", api=server.origin, workdir=tmp_path)
    assert [p.read_bytes() for p in paths] == [AUDIO] * 3


def test_the_first_failing_segment_is_the_one_raised(fake, tmp_path, monkeypatch):
    # Segment 2 fails after the later ones; once all are known, 2 is the one to raise.
    texts = ["a", "late", "b", "early 4", "c", "early 6", "early 7", "early 8"]
    early_done = threading.Semaphore(0)

    def answer(text, n):
        if text == "late":
            for _ in range(4):
                early_done.acquire(timeout=5)
            return error(400, "late")
        if text.startswith("early"):
            early_done.release()
            return error(400, "early")
        return ok()

    real_wait = narration.wait

    def wait_for_all(futures, timeout=None, return_when=None):
        return real_wait(futures, timeout=10)

    monkeypatch.setattr(narration, "wait", wait_for_all)
    server = fake(answer)
    with pytest.raises(SpeechError) as info:
        speak_all(texts, voice="v", api=server.origin, workdir=tmp_path, max_parallel=8)
    assert info.value.segment == 2 and "late" in str(info.value)


def test_a_lasting_fault_stops_the_rest(fake, tmp_path):
    release = threading.Event()
    held_too_long = []

    def answer(text, n):
        if text == "bad":
            return error(400)
        # The others answer only once the call is over, or a bounded while later.
        if not release.wait(10):
            held_too_long.append(text)
        return ok()

    server = fake(answer)
    texts = ["slow", "bad"] + [f"ok {i}" for i in range(6)]
    with pytest.raises(SpeechError) as info:
        speak_all(texts, voice="v", api=server.origin, workdir=tmp_path, max_parallel=2)
    release.set()
    join_workers()
    # Raised with requests in flight: they were abandoned, not awaited, and wrote nothing.
    assert info.value.segment == 2 and not held_too_long
    assert len(server.requests) <= 3  # slow, bad, and perhaps one picked up meanwhile
    assert list(tmp_path.iterdir()) == []


def test_cancel_stops_the_call(fake, tmp_path):
    cancel = threading.Event()
    release = threading.Event()
    server = fake(lambda text, n: ok() if text == "a" or release.wait(10) else error(500))
    done = []

    def on_done(i, cached):
        done.append(i)
        cancel.set()

    with pytest.raises(SpeechError, match="cancelled") as info:
        speak_all(["a", "b", "c", "d"], voice="v", api=server.origin, workdir=tmp_path,
                  max_parallel=1, on_done=on_done, cancel=cancel)  # fmt: skip
    release.set()
    join_workers()
    assert info.value.segment is None
    assert done == [0] and len(server.requests) <= 2
    assert [p.name for p in tmp_path.iterdir()] == ["voice_1.mp3"]


def test_openai_request_and_the_api_key(fake, tmp_path, pauses, caplog):
    caplog.set_level(logging.DEBUG, logger="montavo.narration")
    answers = {
        "ok": ok(protocol="openai"),
        "busy": error(503, f"slow down, {KEY}"),
        "denied": (401, {}, json.dumps({"error": {"message": f"Incorrect API key provided: {KEY}",
                                                  "type": "invalid_request_error"}}).encode()),
    }  # fmt: skip
    server = fake(lambda text, n: answers[text])
    [path] = speak_all(["ok"], voice="alloy", api=server.origin, protocol="openai",
                       workdir=tmp_path, model="my-model", api_key=KEY)  # fmt: skip
    assert path.read_bytes() == AUDIO
    [(url, headers, body)] = server.requests
    assert url == "/v1/audio/speech"
    assert body == {"model": "my-model", "input": "ok", "voice": "alloy", "response_format": "mp3"}
    assert headers["Authorization"] == f"Bearer {KEY}"

    for texts in (["busy"], ["denied"]):
        with pytest.raises(SpeechError) as info:
            speak_all(texts, voice="alloy", api=server.origin, protocol="openai",
                      workdir=tmp_path, api_key=KEY, retries=1)  # fmt: skip
        assert KEY not in str(info.value) and "[api key]" in str(info.value)
    server.close()
    with pytest.raises(SpeechError) as info:
        speak_all(["ok"], voice="alloy", api=server.origin, protocol="openai", workdir=tmp_path,
                  api_key=KEY, retries=0)  # fmt: skip
    assert KEY not in str(info.value) and KEY not in repr(info.value.args)
    assert caplog.records and not [r for r in caplog.records if KEY in r.getMessage()]


def test_no_texts_no_requests(fake, tmp_path):
    server = fake(lambda text, n: ok())
    assert speak_all([], voice="v", api=server.origin, workdir=tmp_path) == []
    assert server.requests == []
    with pytest.raises(ValueError, match="protocol"):
        speak_all(["a"], voice="v", api=server.origin, protocol="grpc", workdir=tmp_path)


@pytest.mark.parametrize(
    "xdg,expected",
    [
        ("/srv/cache", Path("/srv/cache/montavo/speech")),
        (None, Path("/home/someone/.cache/montavo/speech")),
        ("", Path("/home/someone/.cache/montavo/speech")),
        ("relative/cache", Path("/home/someone/.cache/montavo/speech")),
    ],
)
def test_default_cache_dir(monkeypatch, xdg, expected):
    monkeypatch.setenv("HOME", "/home/someone")
    if xdg is None:
        monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    else:
        monkeypatch.setenv("XDG_CACHE_HOME", xdg)
    assert default_cache_dir() == expected
