"""Stand-in for the speech service, offline: espeak-ng speaks, ffmpeg makes the MP3.

``POST /api/generate-audio-frontend`` with the JSON body ``{"text": ..., "voice": ...}`` answers
``200 {"audio_data": "data:audio/mpeg;base64,..."}``. The voice is an espeak-ng voice name (for
example ``en-us``; ``espeak-ng --voices`` lists them). Every refusal is a 4xx (or a 503 when the
service is busy) with a JSON ``{"error": ...}`` and never a 200.
"""

from __future__ import annotations

import argparse
import base64
import json
import shutil
import subprocess
import threading

from ._http import JSONHandler, Service

PATH = "/api/generate-audio-frontend"


class SpeechError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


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
        try:
            request = json.loads(body)
        except (ValueError, UnicodeDecodeError):
            raise SpeechError(400, "the body is not JSON") from None
        if not isinstance(request, dict):
            raise SpeechError(400, "the body must be a JSON object")
        text, voice = request.get("text"), request.get("voice")
        if not isinstance(text, str) or not isinstance(voice, str):
            raise SpeechError(400, "text and voice must be strings")
        if not text.strip():
            raise SpeechError(400, "the text is empty")
        if len(text) > self.max_text:
            raise SpeechError(413, f"the text is longer than {self.max_text} characters")
        if "\0" in text:
            raise SpeechError(400, "the text contains a NUL character")
        if voice not in self.voices:
            raise SpeechError(400, f"unknown voice {voice!r}; see `espeak-ng --voices`")
        return text, voice

    def synthesise(self, text: str, voice: str) -> bytes:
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
                mp3 = subprocess.run(
                    [self.ffmpeg, "-loglevel", "error", "-f", "wav", "-i", "pipe:0",
                     "-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3", "pipe:1"],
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
        return mp3


class _Handler(JSONHandler):
    server_version = "montavo-speech"

    def do_POST(self) -> None:  # noqa: N802
        service: SpeechService = self.server.service
        if self.path.split("?", 1)[0] != PATH:
            self.send_json(404, {"error": "not found"})
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.send_json(411, {"error": "a Content-Length is required"})
            return
        if length < 0 or length > service.max_body:
            self.close_connection = True
            self.send_json(413, {"error": f"the body is larger than {service.max_body} bytes"})
            return
        body = self.rfile.read(length)
        try:
            text, voice = service.check(body)
            mp3 = service.synthesise(text, voice)
        except SpeechError as exc:
            self.send_json(exc.status, {"error": str(exc)})
            return
        audio = "data:audio/mpeg;base64," + base64.b64encode(mp3).decode("ascii")
        self.send_json(200, {"audio_data": audio})

    def do_GET(self) -> None:  # noqa: N802
        status = 405 if self.path.split("?", 1)[0] == PATH else 404
        self.send_json(status, {"error": "use POST" if status == 405 else "not found"})


SpeechService.handler = _Handler


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Run the stand-in speech service.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    SpeechService(args.host, args.port, verbose=True).serve_until_interrupted("speech")


if __name__ == "__main__":
    main()
