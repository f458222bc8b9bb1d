"""What the creator features cost and what they give, on the engine's 6-segment benchmark: a
generated 60 s 1920x1080 30 fps source, segments of 4 to 6 s, speed 1.5, libx264.

- the render with captions (word style), music and blur framing on, beside the same recap
  without them (narration cached, so both time the same work but the features); goal <= 1.4x;
- the result's integrated loudness and true peak (target -14 LUFS, at most -1 dBTP);
- the music's level with the voice over it and without (a 60 Hz music tone, where the voice has
  next to no sound of its own).
"""

import re
import subprocess
import tempfile
import time
from pathlib import Path

import montavo
from montavo.services.speech import SpeechService

SEGMENTS = [
    {"start": f"{8 * i + 1}", "end": f"{8 * i + 1 + 4 + (i % 3)}",
     "voiceover": f"Part {i + 1}: the hero walks on, and the city watches in silence."}
    for i in range(6)
]  # fmt: skip
# One phrase, well within its 4 s stretch: its caption ends as the voice does.
SEGMENTS[0]["voiceover"] = "The hero walks on."


def run(argv: list[str]) -> str:
    return subprocess.run(argv, capture_output=True, text=True, check=True).stderr


def make_source(path: Path) -> None:
    run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=60",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-c:v", "libx264",
         "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac",
         str(path)])  # fmt: skip


def band_level(path: Path, start: float, length: float, frequency: int) -> float:
    err = run(["ffmpeg", "-hide_banner", "-ss", f"{start:.2f}", "-t", f"{length:.2f}",
               "-i", str(path), "-af", f"bandpass=f={frequency}:width_type=q:w=8,volumedetect",
               "-vn", "-f", "null", "-"])  # fmt: skip
    return float(re.search(r"mean_volume: (-?[\d.]+) dB", err).group(1))


def loudness(path: Path) -> tuple[float, float]:
    err = run(["ffmpeg", "-hide_banner", "-i", str(path), "-af", "ebur128=peak=true", "-vn",
               "-f", "null", "-"])  # fmt: skip
    return (float(re.findall(r"^\s*I:\s*(-?[\d.]+) LUFS", err, re.M)[-1]),
            float(re.findall(r"^\s*Peak:\s*(-?[\d.]+) dBFS", err, re.M)[-1]))  # fmt: skip


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp, SpeechService() as speech:
        root = Path(tmp)
        make_source(root / "source.mp4")
        run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=60:duration=7",
             str(root / "music.mp3")])  # fmt: skip
        common = dict(speed=1.5, speech_api=speech.origin, cache_dir=root / "cache", cover=False)
        montavo.recap(root / "source.mp4", SEGMENTS, out=root / "warm", **common)
        timed = {}
        records: dict[str, list] = {"plain": [], "features": []}
        for name, extra in [
            ("plain", {}),
            ("features", dict(captions="word", music=root / "music.mp3", framing="blur")),
        ]:
            start = time.perf_counter()
            montavo.recap(root / "source.mp4", SEGMENTS, out=root / name,
                          on_progress=records[name].append, **common, **extra)  # fmt: skip
            timed[name] = time.perf_counter() - start
        result = root / "features" / "FINAL_RECAP.mp4"
        integrated, peak = loudness(result)
        # The first segment's narration, then the rest of its stretch in silence.
        srt = (root / "features" / "FINAL_RECAP.srt").read_text().split("\n\n")
        first_end = float(srt[0].splitlines()[1].split(" --> ")[1].replace(",", ".")[6:])
        with_voice = band_level(result, 0.1, first_end - 0.2, 60)
        segment_end = 4 / 1.5
        without_voice = band_level(result, first_end + 0.5, segment_end - first_end - 0.55, 60)

    ratio = timed["features"] / timed["plain"]
    print()
    print("creator features, 6 segments of a 60 s 1920x1080 30 fps source, speed 1.5, libx264")
    print(f"  recap without features      {timed['plain']:7.2f} s")
    print(
        f"  captions + music + blur     {timed['features']:7.2f} s   {ratio:.2f}x  (goal <= 1.4x)"
    )
    print(f"  integrated loudness         {integrated:7.1f} LUFS (target -14, within 1 LU)")
    print(f"  true peak                   {peak:7.1f} dBTP (at most -1)")
    print(f"  music under the voice       {with_voice:7.1f} dB")
    print(f"  music without the voice     {without_voice:7.1f} dB   ducked by "
          f"{without_voice - with_voice:.1f} dB (goal >= 8)")  # fmt: skip
    met = (
        ratio <= 1.4
        and abs(integrated + 14) <= 1
        and peak <= -1
        and without_voice - with_voice >= 8
    )
    print("goals met" if met else "goals NOT met")


if __name__ == "__main__":
    main()
