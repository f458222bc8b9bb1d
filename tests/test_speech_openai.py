"""The speech stand-in's OpenAI-style endpoint, and the count of requests a stand-in received."""

import json
import wave

import pytest
import requests

from conftest import need_programs, probe

PATH = "/v1/audio/speech"


@pytest.fixture
def speech(speech_service):
    need_programs("espeak-ng", "ffmpeg", "ffprobe")
    return speech_service


def speak(service, **body):
    return requests.post(service.origin + PATH, json=body, timeout=30)


def test_answers_with_the_audio_itself(speech, tmp_path):
    text = "Hello from the recap, spoken at several speeds."
    durations = {}
    for fmt, speed, content_type, codec in [
        (None, None, "audio/mpeg", "mp3"),
        ("mp3", 2, "audio/mpeg", "mp3"),
        ("wav", None, "audio/wav", "pcm_s16le"),
        ("wav", 0.3, "audio/wav", "pcm_s16le"),
    ]:
        body = {"model": "tts-1", "input": text, "voice": "en-us"}
        if fmt:
            body["response_format"] = fmt
        if speed:
            body["speed"] = speed
        answer = speak(speech, **body)
        assert answer.status_code == 200 and answer.headers["Content-Type"] == content_type
        path = tmp_path / f"{fmt}-{speed}"
        path.write_bytes(answer.content)
        info = probe(path)
        assert info["streams"]["audio"]["codec_name"] == codec
        durations[fmt, speed] = info["duration"]
    # The WAV header tells the real length, not a streaming placeholder.
    with wave.open(str(tmp_path / "wav-None")) as w:
        assert w.getnframes() / w.getframerate() == pytest.approx(durations["wav", None], 0.01)
    assert durations["mp3", 2] < 0.7 * durations[None, None]
    assert durations["wav", 0.3] > 2.5 * durations["wav", None]


OK = {"model": "tts-1", "input": "Hello.", "voice": "en-us"}

REFUSALS = [
    # body, status, param, part of the message
    ({**OK, "model": None}, 400, "model", "model must be"),
    ({"input": "Hello.", "voice": "en-us"}, 400, "model", "model must be"),
    ({**OK, "model": ""}, 400, "model", "model must be"),
    ({**OK, "input": 5}, 400, "input", "input must be a string"),
    ({**OK, "voice": None}, 400, "voice", "voice must be a string"),
    ({**OK, "input": " \n"}, 400, "input", "the input is empty"),
    ({**OK, "input": "a\u0000b"}, 400, "input", "NUL"),
    ({**OK, "input": "x" * 5001}, 413, "input", "longer than 5000"),
    ({**OK, "voice": "alloy"}, 400, "voice", "unknown voice 'alloy'"),
    ({**OK, "response_format": "opus"}, 400, "response_format", "'opus' is not supported"),
    ({**OK, "response_format": None}, 400, "response_format", "not supported"),
    ({**OK, "speed": 0.2}, 400, "speed", "speed must be"),
    ({**OK, "speed": 4.5}, 400, "speed", "speed must be"),
    ({**OK, "speed": True}, 400, "speed", "speed must be"),
    ({**OK, "speed": "1"}, 400, "speed", "speed must be"),
    (
        b'{"model": "m", "input": "Hi", "voice": "en-us", "speed": NaN}',
        400,
        "speed",
        "speed must be",
    ),
    (b"not json", 400, None, "not JSON"),
    (b"[1]", 400, None, "JSON object"),
    (b"x" * 70000, 413, None, "larger than"),
]


def test_refusals_in_the_openai_error_shape(speech):
    for body, status, param, message in REFUSALS:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        answer = requests.post(speech.origin + PATH, data=data, timeout=30,
                               headers={"content-type": "application/json"})  # fmt: skip
        assert answer.status_code == status, body
        error = answer.json()["error"]
        assert error["type"] == "invalid_request_error" and error["param"] == param, body
        assert message in error["message"], body
        assert set(error) == {"message", "type", "param", "code"}
    answer = requests.get(speech.origin + PATH, timeout=5)
    assert answer.status_code == 405 and answer.json()["error"]["message"] == "use POST"


def test_requests_received_counts_every_request(speech):
    speech.reset_requests()
    assert speech.requests_received == 0
    speak(speech, **OK)
    speak(speech, **{**OK, "voice": "nope"})
    requests.get(speech.origin + "/nowhere", timeout=5)
    with requests.Session() as session:  # several on one connection
        for _ in range(3):
            session.get(speech.origin + PATH, timeout=5)
    assert speech.requests_received == 6
    assert speech.reset_requests() == 6 and speech.requests_received == 0
