"""Stand-in for the speech service, offline: espeak-ng speaks, ffmpeg makes the MP3.

``POST /api/generate-audio-frontend`` with the JSON body ``{"text": ..., "voice": ...}`` answers
``200 {"audio_data": "data:audio/mpeg;base64,..."}``. Every refusal is a 4xx (or a 503 when the
service is busy) with a JSON ``{"error": ...}`` and never a 200.

``POST /v1/audio/speech`` is the OpenAI-style text-to-speech call: the JSON body
``{"model": ..., "input": ..., "voice": ..., "response_format": "mp3" | "wav", "speed": ...}``
answers 200 with the audio bytes themselves. ``model`` is required (any non-empty string, else
ignored), ``response_format`` defaults to mp3 and ``speed`` (0.25 to 4) to 1. Refusals carry
``{"error": {"message", "type", "param", "code"}}``.

On both, the voice is an espeak-ng voice name (for example ``en-us``; ``espeak-ng --voices``
lists them) and the same limits on the text and the body hold.
"""

from __future__ import annotations

import argparse
import base64
import io
import json
import shutil
import subprocess
import threading
import wave

from ._http import JSONHandler, Service

PATH = "/api/generate-audio-frontend"
OPENAI_PATH = "/v1/audio/speech"
# response_format -> Content-Type; the other OpenAI formats are refused.
FORMATS = {"mp3": "audio/mpeg", "wav": "audio/wav"}
RATE = 22050  # espeak-ng's own sample rate


class SpeechError(Exception):
    def __init__(self, status: int, message: str, param: str | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.param = param


def list_voices(espeak: str) -> frozenset[str]:
    """The names espeak-ng takes for -v: language names and voice file names."""
    listing = subprocess.run(
        [espeak, "--voices"], capture_output=True, text=True, check=True, timeout=30
    ).stdout
    names: set[str] = set()
    for line in listing.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 5:
            names.add(fields[1])  # language, e.g. en-us
            names.add(fields[4])  # voice file, e.g. gmw/en-US
    return frozenset(names)


class SpeechService(Service):
    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        max_text: int = 5000,
        max_body: int = 64 * 1024,
        synth_timeout: float = 30.0,
        max_parallel: int = 4,
        queue_wait: float = 30.0,
        verbose: bool = False,
    ) -> None:
        super().__init__(host, port, verbose)
        # Found once, so a caller's later PATH changes do not reach the service.
        self.espeak = shutil.which("espeak-ng")
        self.ffmpeg = shutil.which("ffmpeg")
        if not self.espeak or not self.ffmpeg:
            raise RuntimeError("the speech service needs espeak-ng and ffmpeg on PATH")
        self.voices = list_voices(self.espeak)
        self.max_text = max_text
        self.max_body = max_body
        self.synth_timeout = synth_timeout
        self.queue_wait = queue_wait
        self._slots = threading.BoundedSemaphore(max_parallel)

    def check(self, body: bytes) -> tuple[str, str]:
        request = _json_object(body)
        text, voice = request.get("text"), request.get("voice")
        if not isinstance(text, str) or not isinstance(voice, str):
            raise SpeechError(400, "text and voice must be strings")
        return self._check_text_voice(text, voice, "text")

    def check_openai(self, body: bytes) -> tuple[str, str, str, float]:
        """The OpenAI-style request: text, voice, response format and speed."""
        request = _json_object(body)
        model = request.get("model")
        if not isinstance(model, str) or not model:
            raise SpeechError(400, "model must be a non-empty string", "model")
        text, voice = request.get("input"), request.get("voice")
        if not isinstance(text, str):
            raise SpeechError(400, "input must be a string", "input")
        if not isinstance(voice, str):
            raise SpeechError(400, "voice must be a string", "voice")
        fmt = request.get("response_format", "mp3")
        if fmt not in FORMATS:
            raise SpeechError(
                400,
                f"response_format {fmt!r} is not supported; use one of {', '.join(FORMATS)}",
                "response_format",
            )
        speed = request.get("speed", 1.0)
        # bool is an int to Python, not a number to JSON; NaN fails the range test.
        if (
            isinstance(speed, bool)
            or not isinstance(speed, int | float)
            or not (0.25 <= speed <= 4.0)
        ):
            raise SpeechError(400, "speed must be a number from 0.25 to 4", "speed")
        text, voice = self._check_text_voice(text, voice, "input")
        return text, voice, fmt, float(speed)

    def _check_text_voice(self, text: str, voice: str, field: str) -> tuple[str, str]:
        if not text.strip():
            raise SpeechError(400, f"the {field} is empty", field)
        if len(text) > self.max_text:
            raise SpeechError(413, f"the {field} is longer than {self.max_text} characters", field)
        if "\0" in text:
            raise SpeechError(400, f"the {field} contains a NUL character", field)
        if voice not in self.voices:
            raise SpeechError(400, f"unknown voice {voice!r}; see `espeak-ng --voices`", "voice")
        return text, voice

    def synthesise(self, text: str, voice: str, fmt: str = "mp3", speed: float = 1.0) -> bytes:
        if not self._slots.acquire(timeout=self.queue_wait):
            raise SpeechError(503, "the service is busy, try again later")
        try:
            try:
                # The text goes in on standard input, so no text can pass for an option.
                wav = subprocess.run(
                    [self.espeak, "-v", voice, "-b", "1", "--stdin", "--stdout"],
                    input=text.encode("utf-8"),
                    capture_output=True,
                    check=True,
                    timeout=self.synth_timeout,
                ).stdout
                tempo = ["-filter:a", _atempo(speed)] if speed != 1.0 else []
                # A WAV on a pipe gets placeholder sizes, so ffmpeg makes raw samples for it.
                out = (
                    ["-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3"]
                    if fmt == "mp3"
                    else ["-ar", str(RATE), "-ac", "1", "-c:a", "pcm_s16le", "-f", "s16le"]
                )
                audio = subprocess.run(
                    [self.ffmpeg, "-loglevel", "error", "-f", "wav", "-i", "pipe:0",
                     *tempo, *out, "pipe:1"],
                    input=wav,
                    capture_output=True,
                    check=True,
                    timeout=self.synth_timeout,
                ).stdout  # fmt: skip
            except subprocess.TimeoutExpired:
                raise SpeechError(504, "speech synthesis took too long") from None
            except subprocess.CalledProcessError as exc:
                detail = exc.stderr.decode("utf-8", "replace").strip()[:200]
                raise SpeechError(500, f"speech synthesis failed: {detail}") from None
        finally:
            self._slots.release()
        return audio if fmt == "mp3" else _wav(audio)


def _json_object(body: bytes) -> dict:
    try:
        request = json.loads(body)
    except (ValueError, UnicodeDecodeError):
        raise SpeechError(400, "the body is not JSON") from None
    if not isinstance(request, dict):
        raise SpeechError(400, "the body must be a JSON object")
    return request


def _atempo(speed: float) -> str:
    # One atempo takes 0.5 to 100, so a slower speed is a chain of halvings.
    steps = []
    while speed < 0.5:
        steps.append("atempo=0.5")
        speed /= 0.5
    steps.append(f"atempo={speed:.6g}")
    return ",".join(steps)


def _wav(samples: bytes) -> bytes:
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples)
    return out.getvalue()


class _Handler(JSONHandler):
    server_version = "montavo-speech"

    def do_POST(self) -> None:  # noqa: N802
        path = self.path.split("?", 1)[0]
        if path == PATH:
            self._generate_audio_frontend()
        elif path == OPENAI_PATH:
            self._openai_speech()
        else:
            self.send_json(404, {"error": "not found"})

    def _read_body(self, refuse) -> bytes | None:
        service: SpeechService = self.server.service
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            refuse(SpeechError(411, "a Content-Length is required"))
            return None
        if length < 0 or length > service.max_body:
            self.close_connection = True
            refuse(SpeechError(413, f"the body is larger than {service.max_body} bytes"))
            return None
        return self.rfile.read(length)

    def _generate_audio_frontend(self) -> None:
        service: SpeechService = self.server.service
        body = self._read_body(self._refuse)
        if body is None:
            return
        try:
            text, voice = service.check(body)
            mp3 = service.synthesise(text, voice)
        except SpeechError as exc:
            self._refuse(exc)
            return
        audio = "data:audio/mpeg;base64," + base64.b64encode(mp3).decode("ascii")
        self.send_json(200, {"audio_data": audio})

    def _openai_speech(self) -> None:
        service: SpeechService = self.server.service
        body = self._read_body(self._refuse_openai)
        if body is None:
            return
        try:
            text, voice, fmt, speed = service.check_openai(body)
            audio = service.synthesise(text, voice, fmt, speed)
        except SpeechError as exc:
            self._refuse_openai(exc)
            return
        self.send_body(200, FORMATS[fmt], audio)

    def _refuse(self, exc: SpeechError) -> None:
        self.send_json(exc.status, {"error": str(exc)})

    def _refuse_openai(self, exc: SpeechError) -> None:
        kind = "server_error" if exc.status >= 500 else "invalid_request_error"
        error = {"message": str(exc), "type": kind, "param": exc.param, "code": None}
        self.send_json(exc.status, {"error": error})

    def do_GET(self) -> None:  # noqa: N802
        path = self.path.split("?", 1)[0]
        if path == OPENAI_PATH:
            self._refuse_openai(SpeechError(405, "use POST"))
        elif path == PATH:
            self.send_json(405, {"error": "use POST"})
        else:
            self.send_json(404, {"error": "not found"})


SpeechService.handler = _Handler


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Run the stand-in speech service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    SpeechService(args.host, args.port, verbose=True).serve_until_interrupted("speech")


if __name__ == "__main__":
    main()
