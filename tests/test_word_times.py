"""Captions timed by the voice: each word's start in FINAL_RECAP.vtt against the start of its
voicing measured in the recap's own sound, for the bundled voice (the synthesiser's own word
times) and for a voice of another backend (found by the aligner). The sentences are words
spoken with a pause after each, so silence detection finds where each word begins."""

from __future__ import annotations

import re
import statistics
import subprocess
from pathlib import Path

import pytest

import montavo
from conftest import make_video
from montavo.services.speech import SpeechService

# Each word a sentence of its own: espeak-ng's pause after a comma is about 85 ms in some of
# these voices, and its voicing noise, different each time, now and then shortens it under the
# 80 ms the pauses are found by; after a full stop it is over 200 ms.
SENTENCES = {
    "en-us": "Apple. Banana. Cherry. Melon. Orange. Lemon.",
    "es": "Manzana. Plátano. Cereza. Melón. Naranja. Limón.",
    "de": "Apfel. Banane. Kirsche. Melone. Orange. Zitrone.",
}
FRAME = 1 / 25  # the test source's frame rate, and so the result's
STAMP = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d{3})")


def seconds(h: str, m: str, s: str, ms: str) -> float:
    return int(h) * 3600 + int(m) * 60 + int(s) + int(ms) / 1000


def vtt_starts(vtt: Path) -> list[float]:
    """Each word's start: its cue's start for the first, its inline timestamp for the rest."""
    starts = []
    for block in vtt.read_text(encoding="utf-8").removeprefix("WEBVTT\n\n").split("\n\n"):
        if not block.strip():
            continue
        timing, text = block.split("\n", 1)
        starts.append(seconds(*STAMP.findall(timing)[0]))
        starts += [seconds(*t) for t in STAMP.findall(text)]
    return starts


def voicing_starts(video: Path) -> list[float]:
    """Where the sound begins after each pause (and at the start)."""
    err = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-i", str(video), "-map", "0:a",
         "-af", "silencedetect=n=-40dB:d=0.08", "-f", "null", "-"],
        capture_output=True, text=True, check=True, timeout=60,
    ).stderr  # fmt: skip
    events = re.findall(r"silence_(start|end): ([0-9.]+)", err)
    starts = [float(t) for kind, t in events if kind == "end"]
    if not events or events[0] != ("start", "0"):
        starts.insert(0, 0.0)  # no silence before the first word
    return starts


def errors(video: Path) -> list[float]:
    """Each word's caption start less the start of its voicing, in seconds."""
    said, shown = voicing_starts(video), vtt_starts(video.with_suffix(".vtt"))
    # The sound ends in silence after the last word; each word was heard.
    said = said[: len(shown)]
    assert len(said) == len(shown), (said, shown)
    return [c - v for c, v in zip(shown, said, strict=True)]


@pytest.fixture(scope="module")
def source(tmp_path_factory) -> Path:
    return make_video(tmp_path_factory.mktemp("words") / "long.mp4", seconds=8.0)


def recap(source: Path, out: Path, text: str, **options) -> Path:
    return montavo.recap(source, [{"start": "0", "end": "7.5", "voiceover": text}], out=out,
                         captions="word", loudness=None, cover=False, **options)  # fmt: skip


@pytest.mark.parametrize("voice", SENTENCES)
def test_the_bundled_voice_times_each_word_as_it_is_spoken(source, tmp_path, voice):
    result = recap(source, tmp_path / "out", SENTENCES[voice], voice=voice, speed=1.25)
    off = errors(result)
    # A caption starts on a frame (25 fps: 0.04 s apart), so each start is up to a frame off
    # the voicing, and espeak-ng's voicing differs a little from one reading to the next: a
    # mean under 0.03 s held for most readings only (0.032 s seen). Within a frame on average.
    assert statistics.mean(abs(e) for e in off) < FRAME and max(map(abs, off)) < 0.060, off


class OtherBackend(SpeechService):
    """A service that gives no word times, its voices others than the engine's own: each is
    spoken as another espeak-ng voice at another rate."""

    VOICES = {"alloy": ("en-gb", 1.2), "nova": ("es", 1.25), "onyx": ("de", 0.85)}

    def check_text_voice(self, text: str, voice: str, field: str) -> tuple[str, str]:
        known = self.VOICES.get(voice, (voice, 1.0))[0]
        return super().check_text_voice(text, known, field)[0], voice

    def speak(self, text, voice, fmt="mp3", speed=1.0):
        real, rate = self.VOICES.get(voice, (voice, 1.0))
        return super().speak(text, real, fmt, speed * rate)


@pytest.fixture(scope="module")
def other_backend():
    with OtherBackend() as service:
        yield service


@pytest.mark.parametrize("voice,language", [("alloy", "en-us"), ("nova", "es"), ("onyx", "de")])
def test_another_backends_voice_is_aligned_to_its_words(source, tmp_path, other_backend,
                                                        voice, language):  # fmt: skip
    result = recap(source, tmp_path / "out", SENTENCES[language], voice=voice,
                   speech_api=other_backend.origin, speech_protocol="openai",
                   use_cache=False)  # fmt: skip
    off = errors(result)
    # Read against an American English reference, a German "Orange" came out up to 0.26 s late
    # with some voicings: a word after a pause must start where the voice comes back.
    assert statistics.mean(abs(e) for e in off) < 0.060 and max(map(abs, off)) < 0.120, off
