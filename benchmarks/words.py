"""How well the captions' words are timed: each word's start in FINAL_RECAP.vtt against the start
of its voicing measured in the recap's own sound (silence detection: each word is spoken with a
pause after it), for sentences in English, Spanish and German.

- the bundled voice: the synthesiser's own word times; goal: within 30 ms on average;
- another backend's voice (the stand-in service over the OpenAI-compatible protocol, each voice
  spoken as another espeak-ng voice at another rate, with no word times): the aligner; goals:
  within 100 ms on average and 250 ms at most;
- beside them, the timing by characters the captions had before, for the same narrations;
- what the aligner costs (ms per second of narration) and how fast the bundled voice speaks.
"""

import re
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import montavo
from montavo import _engine
from montavo.services.speech import SpeechService

SENTENCES = {
    "en-us": "Apple, banana, cherry, melon, orange, lemon, peach, plum.",
    "es": "Manzana, plátano, cereza, melón, naranja, limón, pera.",
    "de": "Apfel, Banane, Kirsche, Melone, Orange, Zitrone, Pflaume.",
}
STAMP = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d{3})")


class OtherBackend(SpeechService):
    """Gives no word times; each of its voices is another espeak-ng voice at another rate."""

    VOICES = {"alloy": ("en-gb", 1.2), "nova": ("es", 1.25), "onyx": ("de", 0.85)}

    def check_text_voice(self, text, voice, field):
        real = self.VOICES.get(voice, (voice, 1.0))[0]
        return super().check_text_voice(text, real, field)[0], voice

    def speak(self, text, voice, fmt="mp3", speed=1.0):
        real, rate = self.VOICES.get(voice, (voice, 1.0))
        return super().speak(text, real, fmt, speed * rate)


def seconds(h, m, s, ms) -> float:
    return int(h) * 3600 + int(m) * 60 + int(s) + int(ms) / 1000


def vtt_starts(vtt: Path) -> list[float]:
    starts = []
    for block in vtt.read_text(encoding="utf-8").removeprefix("WEBVTT\n\n").split("\n\n"):
        if block.strip():
            timing, text = block.split("\n", 1)
            starts.append(seconds(*STAMP.findall(timing)[0]))
            starts += [seconds(*t) for t in STAMP.findall(text)]
    return starts


def voicing(path: Path) -> tuple[list[float], float]:
    """Where each word's sound begins, and where the last one ends."""
    err = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-i", str(path), "-map", "0:a",
         "-af", "silencedetect=n=-40dB:d=0.08", "-f", "null", "-"],
        capture_output=True, text=True, check=True,
    ).stderr  # fmt: skip
    events = re.findall(r"silence_(start|end): ([0-9.]+)", err)
    starts = [float(t) for kind, t in events if kind == "end"]
    if not events or events[0] != ("start", "0"):
        starts.insert(0, 0.0)
    last = [float(t) for kind, t in events if kind == "start"][-1]
    return starts, last


def errors_ms(shown: list[float], said: list[float]) -> list[float]:
    said = said[: len(shown)]
    if len(said) != len(shown):
        raise SystemExit(f"words heard {len(said)}, captioned {len(shown)}")
    return [1000 * abs(c - v) for c, v in zip(shown, said, strict=True)]


def by_characters(text: str, spoken: float) -> list[float]:
    cues = _engine.caption_cues(text, 0.0, spoken, spoken)
    return [w[2] for c in cues for w in c["words"]]


def line(name: str, errors: list[float], goal: str) -> None:
    print(f"  {name:<34} mean {statistics.mean(errors):6.1f} ms   largest "
          f"{max(errors):6.1f} ms   {goal}")  # fmt: skip


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp, OtherBackend() as other:
        root = Path(tmp)
        source = root / "source.mp4"
        subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=s=640x360:r=25:d=10", "-c:v", "libx264", "-preset",
                        "ultrafast", str(source)], check=True)  # fmt: skip
        own, chars, aligned = [], [], []
        for (voice, text), other_voice in zip(SENTENCES.items(), OtherBackend.VOICES,
                                              strict=True):  # fmt: skip
            seg = [{"start": "0", "end": "9.5", "voiceover": text}]
            common = dict(captions="word", loudness=None, cover=False)
            result = montavo.recap(source, seg, out=root / voice, voice=voice, **common)
            said, end = voicing(result)
            own += errors_ms(vtt_starts(result.with_suffix(".vtt")), said)
            chars += errors_ms(by_characters(text, end), said)
            result = montavo.recap(source, seg, out=root / other_voice, voice=other_voice,
                                   speech_api=other.origin, speech_protocol="openai",
                                   use_cache=False, **common)  # fmt: skip
            said, _ = voicing(result)
            aligned += errors_ms(vtt_starts(result.with_suffix(".vtt")), said)

        # The aligner alone, on a long narration spoken by the other backend's first voice.
        long_text = " ".join(SENTENCES.values()) * 6
        audio, rate, _ = _engine.speak(long_text, "en-gb")
        reference, ref_rate, words = _engine.speak(long_text, "en-us")
        started = time.perf_counter()
        _engine.align(audio, rate, reference, ref_rate, [t for _, t in words])
        align_s = time.perf_counter() - started
        narration = len(audio) / 2 / rate
        started = time.perf_counter()
        _engine.speak(long_text, "en-us")
        speak_s = time.perf_counter() - started

    print("Word starts in FINAL_RECAP.vtt against the voicing in the recap's sound "
          f"({len(own)} words in English, Spanish and German):")  # fmt: skip
    line("bundled voice (its word times)", own, "goal: mean <= 30 ms")
    line("other backend (aligned)", aligned, "goal: mean <= 100 ms, largest <= 250 ms")
    line("by characters (before, bundled voice)", chars, "")
    print(f"  aligner: {1000 * align_s / narration:.1f} ms per second of narration "
          f"({narration:.0f} s aligned in {align_s:.2f} s)")  # fmt: skip
    print(f"  bundled voice: speaks {narration / speak_s:.0f}x faster than real time")


if __name__ == "__main__":
    main()
