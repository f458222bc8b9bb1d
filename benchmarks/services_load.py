"""The stand-in services under load from a bounded client on 127.0.0.1: 200 concurrent speech
requests and 50 concurrent download jobs, each answer checked, then bursts over the services'
limits and 200 half-sent requests beside real ones. Prints counts, latencies, threads and memory;
nothing here is a pass/fail timing."""

import base64
import concurrent.futures as cf
import hashlib
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.parse
from collections import Counter
from pathlib import Path

import requests

from montavo.services.download import DownloadService
from montavo.services.speech import SpeechService

CLIENT_THREADS = 200  # the client's bound: at most this many requests in flight


def rss_mib() -> float:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def speak(origin: str, i: int, text: str | None = None) -> tuple[int | str, float, bool]:
    start = time.perf_counter()
    body = {"text": text if text is not None else f"This is line number {i}.", "voice": "en-us"}
    try:
        r = requests.post(f"{origin}/api/generate-audio-frontend", json=body, timeout=120)
    except requests.RequestException:
        return "no answer", time.perf_counter() - start, False
    ok = False
    if r.status_code == 200:
        data = r.json()["audio_data"]
        audio = base64.b64decode(data.removeprefix("data:audio/mpeg;base64,"))
        ok = (
            data.startswith("data:audio/mpeg;base64,") and audio[:3] == b"ID3" and len(audio) > 1000
        )
    else:
        ok = "error" in r.json()
    return r.status_code, time.perf_counter() - start, ok


def fetch(origin: str, source: str, digest: str) -> tuple[int | str, float, bool]:
    start = time.perf_counter()
    try:
        job = requests.get(f"{origin}/ajax/download.php", params={"format": "1080", "url": source},
                           timeout=30)  # fmt: skip
        if job.status_code != 200 or not job.json().get("success"):
            return job.status_code, time.perf_counter() - start, "error" in job.json()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            answer = requests.get(job.json()["progress_url"], timeout=30).json()
            if answer.get("progress", 0) >= 1000 or not answer["success"]:
                break
            time.sleep(0.05)
        if not answer["success"]:  # a job that failed and says why is an answer too
            return "job failed", time.perf_counter() - start, bool(answer.get("error"))
        body = requests.get(answer["download_url"], timeout=30).content
        return 200, time.perf_counter() - start, hashlib.sha256(body).hexdigest() == digest
    except (requests.RequestException, KeyError):
        return "no answer", time.perf_counter() - start, False


def report(title: str, results: list[tuple[int | str, float, bool]], wall: float) -> None:
    statuses = Counter(str(status) for status, _, _ in results)
    wrong = sum(1 for _, _, ok in results if not ok)
    latencies = sorted(t for _, t, _ in results)
    p95 = latencies[int(0.95 * (len(latencies) - 1))]
    print(f"{title}")
    print(f"  requests {len(results)}, statuses {dict(sorted(statuses.items()))}, "
          f"lost or wrong {wrong}")  # fmt: skip
    print(f"  wall {wall:.2f} s, {len(results) / wall:.1f} answers/s, "
          f"latency p50 {statistics.median(latencies):.2f} s, p95 {p95:.2f} s")  # fmt: skip


def run(title, fn, jobs):
    start = time.perf_counter()
    with cf.ThreadPoolExecutor(max_workers=min(CLIENT_THREADS, len(jobs))) as pool:
        results = list(pool.map(lambda args: fn(*args), jobs))
    report(title, results, time.perf_counter() - start)
    return results


def make_video(path: Path) -> None:
    """A video of a few MB: the download service takes only media containers."""
    subprocess.run(
        ["ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi",
         "-i", "testsrc=size=1280x720:rate=25:duration=20", "-c:v", "libx264",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(path)],
        check=True,
    )  # fmt: skip


def half_sent(origin: str, count: int) -> list[socket.socket]:
    """Connections that send half a request's headers and then nothing."""
    parts = urllib.parse.urlsplit(origin)
    socks = []
    for _ in range(count):
        sock = socket.create_connection((parts.hostname, parts.port), timeout=30)
        sock.sendall(f"POST {parts.path}/api/generate-audio-frontend HTTP/1.1\r\nHost: ".encode())
        socks.append(sock)
    return socks


# Every load here comes from one address, so the share one client may hold is lifted to the
# whole: these figures are about the services under load, not the per-client cap.
ONE_CLIENT = {"max_client_connections": 256}


def main() -> None:
    print(f"memory at start: {rss_mib():.1f} MiB")
    with SpeechService(**ONE_CLIENT) as speech:
        run("200 concurrent speech requests (4 spoken at once)", speak,
            [(speech.origin, i) for i in range(200)])  # fmt: skip
        print(f"  memory after: {rss_mib():.1f} MiB")
        run("again, to see memory settle", speak, [(speech.origin, i) for i in range(200)])
        print(f"  memory after: {rss_mib():.1f} MiB")
        run("60 over-limit texts (empty, too long)", speak,
            [(speech.origin, i, "" if i % 2 else "x" * 6000) for i in range(60)])  # fmt: skip
    with SpeechService(max_parallel=1, queue_wait=0.2, **ONE_CLIENT) as tight:
        run("100 at once against 1 voice slot and a 0.2 s queue", speak,
            [(tight.origin, i) for i in range(100)])  # fmt: skip
    with SpeechService(request_timeout=5, **ONE_CLIENT) as guarded:
        threads = threading.active_count()
        socks = half_sent(guarded.origin, 200)
        opened = threading.active_count()
        run("50 requests beside 200 half-sent ones (cut off after 5 s)", speak,
            [(guarded.origin, i) for i in range(50)])  # fmt: skip
        print(f"  threads: {threads} before the half-sent ones, {opened} with them open")
        for sock in socks:
            sock.close()

    with tempfile.TemporaryDirectory() as tmp:
        source = Path(tmp) / "source.mp4"
        make_video(source)
        digest = hashlib.sha256(source.read_bytes()).hexdigest()
        with DownloadService(tmp, **ONE_CLIENT) as download:
            run("50 concurrent download jobs", fetch,
                [(download.origin, str(source), digest) for _ in range(50)])  # fmt: skip
            print(f"  memory after: {rss_mib():.1f} MiB")
        silent = socket.create_server(("127.0.0.1", 0))
        hanging = f"http://127.0.0.1:{silent.getsockname()[1]}/v.mp4"
        with DownloadService(tmp, max_jobs=10, fetch_timeout=2, **ONE_CLIENT) as limited:
            run("50 jobs against a limit of 10 running ones", fetch,
                [(limited.origin, hanging, digest) for _ in range(50)])  # fmt: skip
        silent.close()
    print(f"memory at end: {rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
