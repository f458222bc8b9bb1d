"""One long recap over several machines, stood in for by workers pinned to cores of their own
(taskset): one worker on 4 cores against three workers on 4 cores each, the same distributed
job of 24 segments (speed 1.5, libx264, the engine benchmark's 1920x1080 30 fps source, 120 s
long as benchmarks/parallel.py's 24-segment case needs) through a real redis-server on
127.0.0.1, results in a folder all of them share. The narration is spoken once before the clock
(the speech cache). Timed from submit to done, with each worker already polling.

Also printed: the same job not distributed on the one worker, a 6-segment job both ways (where
distributing does not pay), and whether the three workers' result has the one worker's length
and frames. Goal: three workers at least 2.2x one on the 24-segment recap.
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from engine import SPEED, VOICE, make_segments, make_source
from jobs import broker_client, free_port, stop

from montavo.jobs import queue

GOAL = 2.2
SOURCE_SECONDS = 120
PINNED = ("0-3", "4-7", "8-11")


def worker(url: str, out: Path, cores: str) -> subprocess.Popen:
    return subprocess.Popen(
        ["taskset", "-c", cores, sys.executable, "-m", "montavo", "worker", "--broker", url,
         "--out-root", str(out), "--media-root", "/"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
    )  # fmt: skip


def frames(video: Path) -> tuple[int, str]:
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(video), "-map", "0:v", "-f",
                          "framemd5", "-"], capture_output=True, text=True,
                         check=True).stdout  # fmt: skip
    sums = [line.rsplit(",", 1)[1].strip() for line in out.splitlines() if line[:1] != "#"]
    return len(sums), hashlib.sha256("".join(sums).encode()).hexdigest()[:16]


def timed(url: str, client, job: dict, out: Path, pinned: tuple[str, ...],
          distribute: bool) -> tuple[float, Path]:  # fmt: skip
    client.flushall()
    workers = [worker(url, out, cores) for cores in pinned]
    try:
        time.sleep(3)  # up and polling
        start = time.perf_counter()
        [job_id] = queue.submit([job], url, distribute=distribute)
        [state] = queue.wait_for(url, [job_id], timeout=1800)
        took = time.perf_counter() - start
    finally:
        for w in workers:
            stop(w)
    assert state["state"] == "done", state
    return took, out / job_id / "FINAL_RECAP.mp4"


def main() -> None:
    if len(os.sched_getaffinity(0)) < 12:
        sys.exit("this benchmark pins three workers to 4 cores each: it needs 12 cores")
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp:
        root = Path(tmp)
        port = free_port()
        url = f"redis://127.0.0.1:{port}/0"
        redis = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port", str(port),
                                  "--dir", tmp, "--save", ""],
                                 stdout=subprocess.DEVNULL)  # fmt: skip
        try:
            client = broker_client(url)
            source = root / "source.mp4"
            make_source(source, SOURCE_SECONDS)

            def job(n: int) -> dict:
                return {"source": str(source), "segments": make_segments(n, SOURCE_SECONDS),
                        "speed": SPEED, "voice": VOICE, "quality": "fast",
                        "cover": False}  # fmt: skip

            runs = {}
            for n in (24, 6):
                timed(url, client, job(n), root / f"warm-{n}", PINNED[:1], False)  # the speech
                runs[n] = {
                    "one, not distributed": timed(url, client, job(n), root / f"plain-{n}",
                                                  PINNED[:1], False),
                    "one": timed(url, client, job(n), root / f"one-{n}", PINNED[:1], True),
                    "three": timed(url, client, job(n), root / f"three-{n}", PINNED, True),
                }  # fmt: skip
            print(f"distributed recap, workers pinned to 4 cores each, load "
                  f"{os.getloadavg()[0]:.1f}, {os.process_cpu_count()} cores")  # fmt: skip
            for n, found in runs.items():
                base = found["one"][0]
                for name, (took, _) in found.items():
                    print(f"  {n:2d} segments, {name:21s} {took:6.2f} s  {base / took:.2f}x one")
                same = frames(found["one"][1]) == frames(found["three"][1])
                print(f"  {n:2d} segments: three workers' result the same length and frames as "
                      f"one's: {same}")  # fmt: skip
            ratio = runs[24]["one"][0] / runs[24]["three"][0]
            print(f"goal: three workers at least {GOAL}x one at 24 segments: "
                  f"{ratio:.2f}x {'met' if ratio >= GOAL else 'NOT met'}")  # fmt: skip
        finally:
            redis.terminate()
            redis.wait(10)


if __name__ == "__main__":
    main()
