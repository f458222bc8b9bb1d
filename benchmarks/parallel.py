"""The recap's picture in parts at once against one pass, on the engine benchmark's source (60 s,
1920x1080, 30 fps; 120 s for 24 segments) with 6, 12 and 24 segments, speed 1.5, libx264, the
narration cached (spoken once before the clock), side by side in one run:

- floor: one ffmpeg doing the same picture work without narration or sound (benchmarks/engine.py);
- one pass: the engine with --render-jobs 1; parts: the engine choosing by the machine (0);
- plain, and with captions (word style), music and blur framing;
- on all cores, and on 2 (taskset -c 0,1), where the engine chooses again ("chosen") and
  "parts, 3 forced" is three at once whatever it would choose.

Each variant runs in a child Python, timed around the call; CPU is user+sys over wall of that
child and everything it ran; "load" is the 1-minute load average as it started (the machine may
be shared: a figure under a load above the CPUs is noise more than measure).
Goals (on 16 cores): plain parts at least 2x faster than the floor;
the features at most 1.2x the plain recap; on 2 cores no slower than one pass.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from engine import SPEED, VOICE, floor_argv, make_segments, make_source

from montavo.engine import probe

SIZES = (6, 12, 24)
LONGER = {24: 120}  # a source long enough for the stretches
FLOOR_GOAL = 2.0  # floor / plain parts, at least
FEATURES_GOAL = 1.2  # features / plain, at most

CHILD = r"""
import json, subprocess, sys, time
job = json.loads(open(sys.argv[1]).read())
if job["kind"] == "floor":
    start = time.perf_counter()
    subprocess.run(job["argv"], check=True)
else:
    import montavo
    start = time.perf_counter()
    montavo.recap(job["source"], job["segments"], out=job["out"], **job["options"])
open(job["result"], "w").write(json.dumps(time.perf_counter() - start))
"""


def measure(job: dict, work: Path, cores: str | None = None) -> tuple[float, float, float]:
    """Wall seconds of the call, its CPU use (user+sys over wall) and the load average as it
    started."""
    load = os.getloadavg()[0]
    name = work / f"job-{time.monotonic_ns()}.json"
    name.write_text(json.dumps({**job, "result": str(name)}))
    prefix = ["taskset", "-c", cores] if cores else []
    started = time.perf_counter()
    child = subprocess.Popen([*prefix, sys.executable, "-c", CHILD, str(name)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)  # fmt: skip
    _, status, usage = os.wait4(child.pid, 0)
    whole = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{job['kind']} failed:\n{child.stderr.read().decode(errors='replace')[-3000:]}")
    child.stderr.close()
    seconds = json.loads(name.read_text())
    return seconds, (usage.ru_utime + usage.ru_stime) / whole, load


def run_size(root: Path, music: Path, count: int) -> dict:
    work = root / f"n{count}"
    work.mkdir()
    seconds = LONGER.get(count, 60)
    source = root / f"source-{seconds}.mp4"
    if not source.exists():
        make_source(source, seconds)
    segments = make_segments(count, seconds)
    (work / "segments.json").write_text(json.dumps(segments))
    base = {"speed": SPEED, "voice": VOICE, "cover": False, "cache_dir": str(work / "cache")}
    features = {"captions": "word", "music": str(music), "framing": "blur"}

    def engine(options: dict, cores: str | None = None) -> tuple[float, float, float]:
        out = Path(tempfile.mkdtemp(dir=work))
        job = {"kind": "engine", "source": str(source), "segments": str(work / "segments.json"),
               "out": str(out), "options": {**base, **options}}  # fmt: skip
        try:
            return measure(job, work, cores)
        finally:
            shutil.rmtree(out)

    engine({"render_jobs": 1})  # speaks every narration into the cache, before the clock
    floor_out = work / "floor.mp4"
    argv = floor_argv(source, segments, probe(source)["fps"], floor_out)
    results = {"floor": measure({"kind": "floor", "argv": argv}, work)}
    for label, extra in (("plain", {}), ("features", features)):
        results[f"{label}, one pass"] = engine({**extra, "render_jobs": 1})
        results[f"{label}, parts"] = engine({**extra, "render_jobs": 0})
    if shutil.which("taskset"):
        results["2 cores: floor"] = measure({"kind": "floor", "argv": argv}, work, "0,1")
        results["2 cores: one pass"] = engine({"render_jobs": 1}, "0,1")
        results["2 cores: chosen"] = engine({"render_jobs": 0}, "0,1")
        results["2 cores: parts, 3 forced"] = engine({"render_jobs": 3}, "0,1")
    return results


def verdict(met: bool) -> str:
    return "goal met" if met else "goal NOT met"


def main() -> None:
    print(__doc__.strip())
    print(f"{os.cpu_count()} CPUs, load average at the start "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")  # fmt: skip
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp:
        root = Path(tmp)
        music = root / "music.mp3"
        subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=220:duration=20", str(music)], check=True)  # fmt: skip
        by_size = {n: run_size(root, music, n) for n in SIZES}
    print()
    print(f"{'':28}" + "".join(f"{f'{n} segments':>28}" for n in SIZES))
    print(f"{'':28}" + "      wall s     CPU  load" * len(SIZES))
    for name in by_size[SIZES[0]]:
        print(f"{name:28}" + "".join("{:12.2f}{:8.1f}{:6.1f}".format(*by_size[n][name])
                                     for n in SIZES))  # fmt: skip
    print()
    for n in SIZES:
        r = {k: v[0] for k, v in by_size[n].items()}
        print(f"{n} segments")
        faster = r["floor"] / r["plain, parts"]
        print(f"  floor / plain parts          {faster:5.2f}x  (goal >= {FLOOR_GOAL})  "
              f"{verdict(faster >= FLOOR_GOAL)}")  # fmt: skip
        print(f"  one pass / parts             {r['plain, one pass'] / r['plain, parts']:5.2f}x")
        cost = r["features, parts"] / r["plain, parts"]
        print(f"  features / plain (parts)     {cost:5.2f}x  (goal <= {FEATURES_GOAL})  "
              f"{verdict(cost <= FEATURES_GOAL)}")  # fmt: skip
        if "2 cores: chosen" in r:
            slower = r["2 cores: chosen"] / r["2 cores: one pass"]
            print(f"  2 cores: chosen / one pass   {slower:5.2f}x  (goal <= 1, within noise)  "
                  f"{verdict(slower <= 1.05)}")  # fmt: skip
            print(f"  2 cores: 3 parts / one pass  "
                  f"{r['2 cores: parts, 3 forced'] / r['2 cores: one pass']:5.2f}x")  # fmt: skip


if __name__ == "__main__":
    main()
