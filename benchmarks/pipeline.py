"""One run_recap of 5 segments against the stand-in services on 127.0.0.1, with the real ffmpeg
and wget, and where its wall time goes.

Every child process of this process (the module's ffmpeg and wget runs, and the speech
service's espeak-ng and ffmpeg runs, which the module waits for) is timed through a wrapper
around subprocess.run, and the module's sleeps (the 3 s poll wait and the 0.5 s pause per
segment) through a wrapper around time.sleep. What is left is the share spent outside child
processes and sleeps: the module's own work, HTTP and the services' Python code. Goal: < 2%.
"""

import json
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import montavo.montavo as mm
from montavo.services.download import DownloadService
from montavo.services.speech import SpeechService

SEGMENTS = 5
lock = threading.Lock()
spent = {"children": 0.0, "sleeps": 0.0}
real_run = subprocess.run


def timed_run(*args, **kwargs):
    start = time.perf_counter()
    try:
        return real_run(*args, **kwargs)
    finally:
        with lock:
            spent["children"] += time.perf_counter() - start


def timed_sleep(seconds):
    start = time.perf_counter()
    time.sleep(seconds)
    spent["sleeps"] += time.perf_counter() - start


def make_source(path: Path) -> None:
    real_run(
        ["ffmpeg", "-y", "-loglevel", "error",
         "-f", "lavfi", "-i", f"testsrc=size=320x180:rate=25:duration={SEGMENTS + 1}",
         "-f", "lavfi", "-i", f"sine=frequency=440:duration={SEGMENTS + 1}",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-shortest", str(path)],
        check=True,
    )  # fmt: skip


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp:
        root = Path(tmp)
        make_source(root / "source.mp4")
        segments = [
            {"start": str(i), "end": str(i + 1), "voiceover": f"This is segment number {i}."}
            for i in range(SEGMENTS)
        ]
        (root / "segments.json").write_text(json.dumps(segments))
        out = root / "out"
        out.mkdir()
        with DownloadService(root) as download, SpeechService() as speech:
            mm.DOWNLOAD_API_ORIGIN = mm.DOWNLOAD_SITE_ORIGIN = download.origin
            mm.SPEECH_ORIGIN = speech.origin
            subprocess.run = timed_run  # the module and the services both use it
            mm.time = SimpleNamespace(sleep=timed_sleep)
            start = time.perf_counter()
            try:
                mm.run_recap(
                    str(root / "source.mp4"), str(root / "segments.json"), 1.5, "en-us", str(out)
                )
            finally:
                total = time.perf_counter() - start
                subprocess.run = real_run
    outside = total - spent["children"] - spent["sleeps"]
    share = 100 * outside / total
    print()
    print(f"run_recap, {SEGMENTS} segments, speed 1.5")
    print(f"  wall time            {total:8.3f} s")
    print(f"  child processes      {spent['children']:8.3f} s")
    print(f"  mandated sleeps      {spent['sleeps']:8.3f} s")
    print(f"  everything else      {outside:8.3f} s  = {share:.2f}% of wall time (goal < 2%)")
    print("goal met" if share < 2 else "goal NOT met")


if __name__ == "__main__":
    main()
