"""Stand-in for the speech service, offline: espeak-ng speaks (its library, in this process),
ffmpeg makes the MP3.

``POST /api/generate-audio-frontend`` with the JSON body ``{"text": ..., "voice": ...}`` answers
``200 {"audio_data": "data:audio/mpeg;base64,...", "words": [{"index": 0, "start": 0.012},
...]}``: ``words`` says when each word begins in the audio, ``index`` being the word's first
character in the text (counted in Unicode code points, from 0) and ``start`` its time in
seconds. Every refusal is a 4xx (or a 503 when the service is busy) with a JSON
``{"error": ...}`` and never a 200.

``POST /v1/audio/speech`` is the OpenAI-style text-to-speech call: the JSON body
``{"model": ..., "input": ..., "voice": ..., "response_format": "mp3" | "wav", "speed": ...}``
answers 200 with the audio bytes themselves. ``model`` is required (any non-empty string, else
ignored), ``response_format`` defaults to mp3 and ``speed`` (0.25 to 4) to 1. Refusals carry
``{"error": {"message", "type", "param", "code"}}``.

On both, the voice is an espeak-ng voice name (for example ``en-us``; ``espeak-ng --voices``
lists them), the body must be sent as ``application/json`` (so no web page can post one without
the browser asking first) and the same limits on the text and the body hold. These paths follow
``origin``, which holds the service's secret when it has one.
"""

from __future__ import annotations

import argparse
import base64
import io
import os
import shutil
import subprocess
import tempfile
import threading
import wave
from collections.abc import Sequence

from starlette.concurrency import run_in_threadpool
from starlette.requests import ClientDisconnect, Request
from starlette.responses import Response
from starlette.routing import BaseRoute, Route

from .. import _engine
from ._http import BodyRefused, NotJSON, Service, json_request_body, json_response, load_json

PATH = "/api/generate-audio-frontend"
OPENAI_PATH = "/v1/audio/speech"
# response_format -> Content-Type; the other OpenAI formats are refused.
FORMATS = {"mp3": "audio/mpeg", "wav": "audio/wav"}
RATE = 22050  # espeak-ng's own sample rate

Words = list[dict[str, float | int]]


# The longest text one request may carry, in characters; the engine refuses a longer
# narration before it asks for any.
MAX_TEXT = 5000


class SpeechError(Exception):
    def __init__(self, status: int, message: str, param: str | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.param = param


def list_voices() -> frozenset[str]:
    """The names espeak-ng takes for a voice: language names and voice file names."""
    return frozenset(name for pair in _engine.voices() for name in pair)


class SpeechService(Service):
    server_name = "montavo-speech"

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        max_text: int = MAX_TEXT,
        max_body: int = 64 * 1024,
        synth_timeout: float = 30.0,
        max_parallel: int = 4,
        queue_wait: float = 30.0,
        secret: bool | str | None = True,
        request_timeout: float = 30.0,
        max_connections: int = 256,
        max_client_connections: int | None = None,
        verbose: bool = False,
    ) -> None:
        super().__init__(
            host,
            port,
            verbose,
            secret=secret,
            request_timeout=request_timeout,
            max_connections=max_connections,
            max_client_connections=max_client_connections,
        )
        # Found once, so a caller's later PATH changes do not reach the service.
        self.ffmpeg = shutil.which("ffmpeg")
        if not self.ffmpeg:
            raise RuntimeError("the speech service needs ffmpeg on PATH")
        self.voices = list_voices()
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
        return self.check_text_voice(text, voice, "text")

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
        text, voice = self.check_text_voice(text, voice, "input")
        return text, voice, fmt, float(speed)

    def check_text_voice(self, text: str, voice: str, field: str) -> tuple[str, str]:
        if not text.strip():
            raise SpeechError(400, f"the {field} is empty", field)
        if len(text) > self.max_text:
            raise SpeechError(413, f"the {field} is longer than {self.max_text} characters", field)
        if "\0" in text:
            raise SpeechError(400, f"the {field} contains a NUL character", field)
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            raise SpeechError(
                400, f"the {field} holds a lone surrogate, which is not text", field
            ) from None
        if voice not in self.voices:
            raise SpeechError(400, f"unknown voice {voice!r}; see `espeak-ng --voices`", "voice")
        return text, voice

    def synthesise(self, text: str, voice: str, fmt: str = "mp3", speed: float = 1.0) -> bytes:
        return self.speak(text, voice, fmt, speed)[0]

    def speak(self, text: str, voice: str, fmt: str = "mp3",
              speed: float = 1.0) -> tuple[bytes, Words]:  # fmt: skip
        """The audio, and when each word begins in it."""
        if not self._slots.acquire(timeout=self.queue_wait):
            raise SpeechError(503, "the service is busy, try again later")
        work = tempfile.mkdtemp(prefix="montavo-speech-")
        try:
            try:
                pcm, rate, starts = _engine.speak(text, voice)
            except ValueError as exc:
                raise SpeechError(400, str(exc), "voice") from None
            if not pcm:
                raise SpeechError(500, "speech synthesis made no sound")
            words: Words = [{"index": i, "start": round(t / speed, 4)} for i, t in starts]
            if fmt == "wav" and speed == 1.0:
                return _wav(pcm, rate), words
            tempo = ["-filter:a", _atempo(speed)] if speed != 1.0 else []
            # To a file, not a pipe: only then does the MP3 carry the header that tells a
            # decoder its encoder's delay, which would otherwise shift every word.
            out = os.path.join(work, "out.mp3" if fmt == "mp3" else "out.raw")
            encode = (
                ["-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3"]
                if fmt == "mp3"
                else ["-ar", str(rate), "-ac", "1", "-c:a", "pcm_s16le", "-f", "s16le"]
            )
            try:
                subprocess.run(
                    [self.ffmpeg, "-nostdin", "-loglevel", "error", "-f", "s16le", "-ar",
                     str(rate), "-ac", "1", "-i", "pipe:0", *tempo, *encode, out],
                    input=pcm, capture_output=True, check=True, timeout=self.synth_timeout,
                )  # fmt: skip
            except subprocess.TimeoutExpired:
                raise SpeechError(504, "speech synthesis took too long") from None
            except subprocess.CalledProcessError as exc:
                detail = exc.stderr.decode("utf-8", "replace").strip()[:200]
                raise SpeechError(500, f"speech synthesis failed: {detail}") from None
            with open(out, "rb") as f:
                audio = f.read()
            return (audio if fmt == "mp3" else _wav(audio, rate)), words
        finally:
            shutil.rmtree(work, ignore_errors=True)
            self._slots.release()

    # HTTP

    def routes(self) -> Sequence[BaseRoute]:
        return [
            Route(PATH, self._generate_audio_frontend, methods=["GET", "POST"]),
            Route(OPENAI_PATH, self._openai_speech, methods=["GET", "POST"]),
        ]

    async def _body(self, request: Request) -> bytes:
        try:
            return await json_request_body(request, self.max_body, need_length=True)
        except BodyRefused as exc:
            raise SpeechError(exc.status, str(exc)) from None

    async def _generate_audio_frontend(self, request: Request) -> Response:
        try:
            _post_only(request)
            text, voice = self.check(await self._body(request))
            mp3, words = await run_in_threadpool(self.speak, text, voice)
        except SpeechError as exc:
            return _refuse(exc)
        except ClientDisconnect:
            return Response(status_code=400)  # nobody to read it
        audio = "data:audio/mpeg;base64," + base64.b64encode(mp3).decode("ascii")
        return json_response(200, {"audio_data": audio, "words": words})

    async def _openai_speech(self, request: Request) -> Response:
        try:
            _post_only(request)
            text, voice, fmt, speed = self.check_openai(await self._body(request))
            audio = await run_in_threadpool(self.synthesise, text, voice, fmt, speed)
        except SpeechError as exc:
            return _refuse_openai(exc)
        except ClientDisconnect:
            return Response(status_code=400)
        return Response(audio, 200, media_type=FORMATS[fmt])


def _json_object(body: bytes) -> dict:
    try:
        request = load_json(body)
    except ValueError as exc:
        told = isinstance(exc, NotJSON)
        raise SpeechError(400, str(exc) if told else "the body is not JSON") from None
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


def _wav(samples: bytes, rate: int = RATE) -> bytes:
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples)
    return out.getvalue()


def _post_only(request: Request) -> None:
    if request.method != "POST":
        raise SpeechError(405, "use POST")


def _allow(exc: SpeechError) -> dict[str, str] | None:
    return {"allow": "POST"} if exc.status == 405 else None


def _refuse(exc: SpeechError) -> Response:
    return json_response(exc.status, {"error": str(exc)}, _allow(exc))


def _refuse_openai(exc: SpeechError) -> Response:
    kind = "server_error" if exc.status >= 500 else "invalid_request_error"
    error = {"message": str(exc), "type": kind, "param": exc.param, "code": None}
    return json_response(exc.status, {"error": error}, _allow(exc))


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Run the stand-in speech service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    SpeechService(args.host, args.port, secret=False, verbose=True).serve_until_interrupted(
        "speech"
    )


if __name__ == "__main__":
    main()
