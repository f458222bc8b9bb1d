"""The engine against the compatibility pipeline and against a floor, on one generated source
(60 s, 1920x1080, 30 fps, libx264 with a keyframe every 2 s, and a sine for sound), with 6 and
with 12 segments of 4 to 6 s, speed 1.5, libx264, the bundled services on 127.0.0.1.

- engine: montavo.recap() with an empty narration cache, so every narration is spoken; it starts
  the bundled speech service itself, and that start is timed.
- engine, narration cached: the same call again with the cache the first one filled.
- compatibility: run_recap() against stand-in services started before the clock (they stand for
  services that are already up); its 3 s first poll and 0.5 s per segment are part of its cost.
- floor: one ffmpeg run that renders only the same stretches, video only, with the engine's
  input seeking, concat, fps, crop, scale and encoder settings: no narration, no sound.

Each variant runs in its own Python child, timed around the call itself (imports left out).
Peak memory is that child's ru_maxrss from os.wait4: the largest resident set of any one
process in its tree (Linux reports the largest, not the sum). Output: the result's length (the
compatibility pipeline cuts at keyframes and ends each stretch with its narration). Goals:
engine / floor <= 1.3 and compatibility / engine >= 2.5. Nothing here passes or fails.
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from montavo.engine import probe

SOURCE_SECONDS = 60
SIZES = (6, 12)
SPEED = 1.5
VOICE = "en-us"
ENGINE_GOAL = 1.3  # engine / floor, at most
COMPAT_GOAL = 2.5  # compatibility / engine, at least
# Lengths of 4 to 6 s; twelve of them still leave gaps in 60 s. Each narration, as espeak-ng
# says it, fills 70 to 95% of its stretch: no stretch is lengthened.
LENGTHS = (4.0, 5.5, 4.5, 6.0, 4.25, 4.5)
SENTENCES = (
    "the hero packs a bag and leaves home",
    "a storm breaks over the city and the lights go out for the night",
    "an old friend comes back with bad news",
    "the plan falls apart when the guard wakes up and sounds the alarm at the gate",
    "they meet again at the old bridge",
    "everything changes at dawn for all of them",
)

# Run as `python -c CHILD job.json`: one measured variant, its seconds written to job["result"].
CHILD = r"""
import json, subprocess, sys, time
job = json.loads(open(sys.argv[1]).read())
kind = job["kind"]
if kind == "floor":
    start = time.perf_counter()
    subprocess.run(job["argv"], check=True)
elif kind == "engine":
    import montavo
    recap = montavo.recap
    start = time.perf_counter()
    recap(job["source"], job["segments"], speed=job["speed"], voice=job["voice"],
          out=job["out"], cache_dir=job["cache"])
else:
    import montavo.montavo as mm
    from montavo.services.download import DownloadService
    from montavo.services.speech import SpeechService
    with DownloadService(job["media"]) as download, SpeechService() as speech:
        mm.DOWNLOAD_API_ORIGIN = mm.DOWNLOAD_SITE_ORIGIN = download.origin
        mm.SPEECH_ORIGIN = speech.origin
        start = time.perf_counter()
        mm.run_recap(job["source"], job["segments"], job["speed"], job["voice"], job["out"])
seconds = time.perf_counter() - start
open(job["result"], "w").write(json.dumps(seconds))
"""


def make_source(path: Path, seconds: float = SOURCE_SECONDS) -> None:
    subprocess.run(
        ["ffmpeg", "-nostdin", "-y", "-loglevel", "error",
         "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=30:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-c:v", "libx264", "-preset", "superfast", "-g", "60", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-shortest", str(path)],
        check=True,
    )  # fmt: skip


def make_segments(count: int, seconds: float = SOURCE_SECONDS) -> list[dict]:
    """`count` stretches spread evenly over a source of `seconds`, each with a sentence of
    narration."""
    lengths = [LENGTHS[i % len(LENGTHS)] for i in range(count)]
    gap = (seconds - 0.5 - sum(lengths)) / count
    segments, at = [], gap / 2
    for i, length in enumerate(lengths):
        text = f"In part {i + 1}, {SENTENCES[i % len(SENTENCES)]}."
        segments.append({"start": f"{at:.3f}", "end": f"{at + length:.3f}", "voiceover": text})
        at += length + gap
    return segments


def floor_argv(source: Path, segments: list[dict], fps: float, out: Path) -> list[str]:
    """The stretches as the engine lays them out (each a whole number of frames), rendered video
    only with the engine's settings."""
    argv = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
    graph, joined = "", ""
    for i, seg in enumerate(segments):
        start, end = float(seg["start"]), float(seg["end"])
        frames = max(1, math.ceil((end - start) * fps - 1e-3))
        argv += ["-ss", f"{start:.6f}", "-t", f"{end - start:.6f}", "-i", str(source)]
        graph += f"[{i}:v]trim=end_frame={frames},setpts=(PTS-STARTPTS)/{SPEED}[v{i}];"
        joined += f"[v{i}]"
    graph += f"{joined}concat=n={len(segments)}:v=1:a=0[vj];"
    graph += f"[vj]fps={fps},crop='min(iw,ih*1080/1920)':'min(ih,iw*1920/1080)',"
    graph += "scale=1080:1920,setsar=1,format=yuv420p[vout]"
    argv += ["-filter_complex", graph, "-map", "[vout]", "-an", "-c:v", "libx264",
             "-preset", "ultrafast", "-crf", "23", "-f", "mp4", str(out)]  # fmt: skip
    return argv


def measure(job: dict, work: Path) -> tuple[float, float]:
    """Seconds and peak MiB of one variant, run in a child Python."""
    fd, name = tempfile.mkstemp(suffix=".json", dir=work)
    os.close(fd)
    job = {**job, "result": name}
    Path(name).write_text(json.dumps(job))
    with open(work / "child-stderr.txt", "w+b") as err:
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, name], stdout=subprocess.DEVNULL, stderr=err
        )
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            err.seek(0)
            sys.exit(f"{job['kind']} failed:\n{err.read().decode(errors='replace')[-3000:]}")
    return json.loads(Path(name).read_text()), usage.ru_maxrss / 1024


def length_of(path: Path) -> float:
    return probe(path)["duration"]


def run_size(root: Path, source: Path, info: dict, count: int) -> dict:
    work = root / f"n{count}"
    work.mkdir()
    segments = make_segments(count)
    segments_file = work / "segments.json"
    segments_file.write_text(json.dumps(segments))
    common = {"source": str(source), "segments": str(segments_file), "speed": SPEED,
              "voice": VOICE}  # fmt: skip
    results = {}

    floor_out = work / "floor.mp4"
    argv = floor_argv(source, segments, info["fps"], floor_out)
    results["floor"] = (*measure({"kind": "floor", "argv": argv}, work), length_of(floor_out))

    cache = work / "cache"  # new and empty: every narration is spoken
    for name in ("engine", "engine, narration cached"):
        out = Path(tempfile.mkdtemp(dir=work))
        job = {"kind": "engine", **common, "out": str(out), "cache": str(cache)}
        results[name] = (*measure(job, work), length_of(out / "FINAL_RECAP.mp4"))
    # A second run that found its narrations in the cache adds nothing to it.
    results["cache entries"] = len(list(cache.iterdir()))

    out = Path(tempfile.mkdtemp(dir=work))
    job = {"kind": "compat", **common, "media": str(root), "out": str(out)}
    results["compatibility"] = (*measure(job, work), length_of(out / "FINAL_RECAP.mp4"))
    return results


def goal(met: bool) -> str:
    return "goal met" if met else "goal NOT met"


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main() -> None:
    print(__doc__.strip())
    print(f"load average at the start {load()} ({os.cpu_count()} CPUs)")
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp:
        root = Path(tmp)
        source = root / "source.mp4"
        started = time.perf_counter()
        make_source(source)
        info = probe(source)
        print(f"source made in {time.perf_counter() - started:.1f} s")
        by_size = {count: run_size(root, source, info, count) for count in SIZES}
    print(f"load average at the end   {load()}")

    print()
    print(f"{'':26}" + "".join(f"{f'{n} segments':>32}" for n in SIZES))
    print(f"{'':26}" + "      wall s  peak MiB  output s" * len(SIZES))
    for name in ("floor", "engine", "engine, narration cached", "compatibility"):
        cells = "".join("{:12.2f}{:10.0f}{:10.2f}".format(*by_size[n][name]) for n in SIZES)
        print(f"{name:26}{cells}")
    for n in SIZES:
        if by_size[n]["cache entries"] > n:
            print(f"note: with {n} segments the cached run spoke again: the cache holds "
                  f"{by_size[n]['cache entries']} entries for {n} narrations")  # fmt: skip
    print()
    for n in SIZES:
        r = by_size[n]
        over_floor = r["engine"][0] / r["floor"][0]
        cached_over_floor = r["engine, narration cached"][0] / r["floor"][0]
        speedup = r["compatibility"][0] / r["engine"][0]
        print(f"{n} segments")
        print(f"  engine / floor          {over_floor:6.2f}  (goal <= {ENGINE_GOAL})  "
              f"{goal(over_floor <= ENGINE_GOAL)}")  # fmt: skip
        print(f"  engine cached / floor   {cached_over_floor:6.2f}")
        print(f"  compatibility / engine  {speedup:6.2f}  (goal >= {COMPAT_GOAL})  "
              f"{goal(speedup >= COMPAT_GOAL)}")  # fmt: skip


if __name__ == "__main__":
    main()
