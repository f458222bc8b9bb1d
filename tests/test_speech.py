"""The speech client against the offline stand-in service, and against scripted answers that no
real service gives; then the stand-in service's own refusals."""

import base64
import binascii

import pytest
import requests

from conftest import FakeResponse, entries, need_programs, probe
from montavo.services.speech import SpeechService

URL = "https://speech.example/api/generate-audio-frontend"


@pytest.fixture(autouse=True)
def _programs():
    need_programs("espeak-ng", "ffmpeg", "ffprobe")


def test_writes_the_spoken_text_as_mp3(mm, services, tmp_path):
    out = tmp_path / "voice.mp3"
    out.write_bytes(b"old audio")
    assert mm._generate_tts("Hello from the recap.", str(out), "en-us") is None
    info = probe(out)
    assert info["streams"]["audio"]["codec_name"] == "mp3"
    assert 0.5 < info["duration"] < 5


@pytest.mark.parametrize(
    "text,voice,message",
    [
        ("Hello", "xx-nope", "TTS failed for voice xx-nope: HTTP 400"),
        ("", "", "TTS failed for voice : HTTP 400"),
        ("   ", "en-us", "TTS failed for voice en-us: HTTP 400"),
        ("x" * 6000, "en-us", "TTS failed for voice en-us: HTTP 413"),
    ],
)
def test_refusals_of_the_service(mm, services, tmp_path, text, voice, message):
    out = tmp_path / "voice.mp3"
    out.write_bytes(b"kept")
    with pytest.raises(Exception) as info:
        mm._generate_tts(text, str(out), voice)
    assert type(info.value) is Exception and str(info.value) == message
    assert entries(info.value) == [("_generate_tts", 89)]
    assert out.read_bytes() == b"kept"


def test_request_shape(mm, fake_requests, tmp_path, monkeypatch):
    monkeypatch.setattr(mm, "SPEECH_ORIGIN", "http://127.0.0.1:1")
    fake = fake_requests(
        {"audio_data": "data:audio/mpeg;base64," + base64.b64encode(b"ID3").decode()}
    )
    mm._generate_tts("Hi \u00e9", str(tmp_path / "v.mp3"), "narrator")
    [(method, url, kwargs)] = fake.calls
    assert (method, url) == ("POST", "http://127.0.0.1:1/api/generate-audio-frontend")
    assert list(kwargs) == ["json", "headers", "timeout"] and kwargs["timeout"] == 60
    assert list(kwargs["json"].items()) == [("text", "Hi \u00e9"), ("voice", "narrator")]
    assert list(kwargs["headers"].items()) == [
        ("accept", "*/*"),
        ("content-type", "application/json"),
        ("origin", "http://127.0.0.1:1"),
        ("referer", "http://127.0.0.1:1/text-to-speech/"),
        ("user-agent", "Mozilla/5.0"),
    ]
    assert (tmp_path / "v.mp3").read_bytes() == b"ID3"


AUDIO = b"\x00\x01audio bytes\xff"
B64 = base64.b64encode(AUDIO).decode()

DECODED = [
    ("data:audio/mpeg;base64," + B64, AUDIO),
    (B64, AUDIO),
    ("data:audio/wav;codecs=1;base64," + B64, AUDIO),
    # Not an audio prefix, upper case, or nothing after "audio/": all decoded whole, and the
    # decoder drops what is outside its alphabet.
    ("data:image/jpeg;base64," + B64, base64.b64decode("dataimage/jpegbase64" + B64)),
    ("data:audio/;base64," + B64, base64.b64decode("dataaudio/base64" + B64)),
    ("DATA:AUDIO/MPEG;BASE64," + B64, base64.b64decode("DATAAUDIO/MPEGBASE64" + B64)),
]


@pytest.mark.parametrize("audio_data,expected", DECODED)
def test_data_url_prefix_rule(mm, fake_requests, tmp_path, audio_data, expected):
    fake_requests({"audio_data": audio_data})
    mm._generate_tts("t", str(tmp_path / "v.mp3"), "v")
    assert (tmp_path / "v.mp3").read_bytes() == expected


FAILURES = [
    # answer, exception type, message, entries, file after the failure
    (requests.ConnectionError("refused"), requests.ConnectionError, "refused", [87], "kept"),
    (FakeResponse({"audio_data": B64}, 201), Exception, "TTS failed for voice v: HTTP 201", [89], "kept"),
    (FakeResponse(b"", 204), Exception, "TTS failed for voice v: HTTP 204", [89], "kept"),
    (FakeResponse(b"busy", 500), Exception, "TTS failed for voice v: HTTP 500", [89], "kept"),
    (FakeResponse(b"{}", 429), Exception, "TTS failed for voice v: HTTP 429", [89], "kept"),
    (FakeResponse(b"<html>"), requests.JSONDecodeError, "Expecting value", [91], "kept"),
    ({"audio": B64}, KeyError, "'audio_data'", [92], "kept"),
    ([B64], TypeError, "list indices must be integers", [92], "kept"),
    ({"audio_data": None}, TypeError, "expected string", [92], "kept"),
    ({"audio_data": "data:audio/mpeg;base64,abc"}, binascii.Error, "padding", [93, 94], "empty"),
    ({"audio_data": "AAAA\u00e9"}, ValueError, "ASCII", [93, 94], "empty"),
]  # fmt: skip


@pytest.mark.parametrize("answer,exc_type,message,lines,left", FAILURES)
def test_failures(mm, fake_requests, tmp_path, answer, exc_type, message, lines, left):
    out = tmp_path / "v.mp3"
    out.write_bytes(b"kept")
    fake = fake_requests(answer)
    with pytest.raises(exc_type, match=message) as info:
        mm._generate_tts("t", str(out), "v")
    assert type(info.value) is exc_type
    assert entries(info.value) == [("_generate_tts", n) for n in lines]
    assert out.read_bytes() == (b"kept" if left == "kept" else b"")
    assert len(fake.calls) == 1


def test_an_unwritable_output_file(mm, fake_requests, tmp_path):
    fake_requests({"audio_data": B64})
    with pytest.raises(FileNotFoundError) as info:
        mm._generate_tts("t", str(tmp_path / "missing" / "v.mp3"), "v")
    assert entries(info.value) == [("_generate_tts", 93)]
    with pytest.raises(IsADirectoryError):
        mm._generate_tts("t", str(tmp_path), "v")


def post(service, body, content_type="application/json"):
    return requests.post(f"{service.origin}/api/generate-audio-frontend", data=body,
                         headers={"content-type": content_type}, timeout=30)  # fmt: skip


def test_service_refusals(speech_service):
    cases = [
        (b"not json", 400),
        (b"[1, 2]", 400),
        (b'{"text": 1, "voice": "en-us"}', 400),
        (b'{"text": "a\\u0000b", "voice": "en-us"}', 400),
        (b"x" * 70000, 413),
    ]
    for body, status in cases:
        answer = post(speech_service, body)
        assert answer.status_code == status, body[:40]
        assert "error" in answer.json()
    assert (
        requests.get(f"{speech_service.origin}/api/generate-audio-frontend", timeout=5).status_code
        == 405
    )
    assert post(speech_service, b"{}").status_code == 400
    assert requests.post(f"{speech_service.origin}/other", json={}, timeout=5).status_code == 404


def test_service_bounds_time_and_parallel_work():
    with SpeechService(synth_timeout=0.001) as slow:
        answer = post(
            slow, b'{"text": "A long enough sentence to take a while.", "voice": "en-us"}'
        )
        assert answer.status_code == 504 and "took too long" in answer.json()["error"]
    with SpeechService(max_parallel=1, queue_wait=0.05) as busy:
        busy._slots.acquire()
        try:
            answer = post(busy, b'{"text": "hi", "voice": "en-us"}')
        finally:
            busy._slots.release()
        assert answer.status_code == 503
