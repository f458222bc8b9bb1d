"""The job queue on this machine: 12 short jobs (the engine's 6-segment benchmark job at 12
speeds) through a real redis-server on 127.0.0.1, with 1, 2 and 4 worker processes.
- jobs per minute and the speed-up over one worker; goal: >= 2.5x with 4 workers on 16 cores,
  and 4 at least 1.4x of 2 (each job's render sized by its worker's share of the cores);
  ``benchmarks/jobs.py processes`` measures only this;
- the queue's own cost per job: a free worker to its next job's start, and the job's result
  written to its done state in Redis; goal < 50 ms each;
- the time from SIGKILLing a worker mid-job to that job being taken again (bound: REQUEUE_BOUND;
  goal: under 20 s);
- the time from a Redis restart (killed mid-render, started again 3 s later) to the running job's
  progress being written again: its render goes on meanwhile;
- jobs per minute with results in a local S3-compatible store against a local folder (goal:
  within 5 %).

``benchmarks/jobs.py outages`` times what outages and stops cost instead:
- the time from a store outage's end (the store stopped while a render ran, started again 15 s
  after the upload first failed) to the upload done: at most the longest wait between sends
  (10 s) and one send;
- a running job's cancel, from the command to its cancelled state (median of 5; goal < 2 s).
"""

import itertools
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from creator import SEGMENTS, make_source

from montavo.jobs import queue

JOBS = int(os.environ.get("MONTAVO_BENCH_JOBS", "12"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def worker(url: str, out: Path | str, processes: int, env: dict | None = None) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-m", "montavo", "worker", "--broker", url, "--out-root", str(out),
         "--processes", str(processes), "--media-root", "/", "--bucket", "bench"],
        env=dict(os.environ, **(env or {})),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
    )  # fmt: skip


def s3_store(folder: Path, port: int) -> tuple[subprocess.Popen, dict]:
    """rclone's S3 server over ``folder`` on ``port``, with a bucket ``bench``, and the workers'
    settings; started again on the same folder and port, it serves what it held."""
    (folder / "bench").mkdir(parents=True, exist_ok=True)
    key, secret = "bench-access-key-0001", "bench-secret-key-0001"
    proc = subprocess.Popen(
        [str(Path(sys.executable).parent / "rclone"), "serve", "s3", "--addr",
         f"127.0.0.1:{port}", "--auth-key", f"{key},{secret}", "--force-path-style=true",
         "--config", os.devnull, "--cache-dir", str(folder / ".cache"), str(folder)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )  # fmt: skip
    for _ in range(200):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.05)
    env = {
        "AWS_ACCESS_KEY_ID": key,
        "AWS_SECRET_ACCESS_KEY": secret,
        "AWS_DEFAULT_REGION": "us-east-1",
        "MONTAVO_S3_ENDPOINT": f"http://127.0.0.1:{port}",
    }
    return proc, env  # fmt: skip


def timed_run(url: str, client, jobs: list[dict], out, n: int, env: dict | None = None):
    client.flushall()
    proc = worker(url, out, n, env)
    time.sleep(3)  # the processes up and polling
    start = time.perf_counter()
    queue.submit(jobs, url)
    states = queue.wait_for(url, [j["id"] for j in jobs])
    took = time.perf_counter() - start
    stop(proc)
    assert all(s["state"] == "done" for s in states), states
    return JOBS / took * 60, states


def broker_client(url: str):
    """The Redis client of ``url``'s broker, once the server just started answers."""
    return _until(lambda: _broker_client(url), timeout=10)


def stop(proc: subprocess.Popen) -> None:
    proc.terminate()
    proc.wait(60)


def processes(url: str, client, jobs: list[dict], root: Path) -> dict[int, float]:
    """Jobs a minute with 1, 2 and 4 worker processes on this machine, each printed."""
    rates = {}
    for n in (1, 2, 4):
        rates[n], _ = timed_run(url, client, jobs, root / f"out-{n}", n)
    print(f"job queue, {JOBS} jobs of 6 segments (60 s 1920x1080 source), "
          f"{os.process_cpu_count()} cores")  # fmt: skip
    for n, rate in rates.items():
        print(f"  {n} worker process(es): {rate:6.1f} jobs/min, "
              f"{rate / rates[1]:.2f}x one worker, {rate / rates[min(n, 2)]:.2f}x two")  # fmt: skip
    return rates


def main(only_processes: bool = False) -> None:
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp:
        root = Path(tmp)
        port = free_port()
        url = f"redis://127.0.0.1:{port}/0"

        def start_redis() -> subprocess.Popen:
            return subprocess.Popen(
                ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--dir", tmp,
                 "--appendonly", "yes", "--appendfsync", "always", "--save", ""],
                stdout=subprocess.DEVNULL,
            )  # fmt: skip

        redis = start_redis()
        try:
            client = broker_client(url)
            make_source(root / "source.mp4")
            jobs = [
                {"source": str(root / "source.mp4"), "segments": SEGMENTS, "cover": False,
                 "speed": round(1.0 + 0.1 * k, 2), "cache_dir": str(root / "cache"),
                 "id": f"speed-{k}"}
                for k in range(JOBS)
            ]  # fmt: skip
            # The narration spoken once beforehand, so the runs time the queue and the encodes.
            warm = root / "warm"
            proc = worker(url, warm, 1)
            queue.submit([jobs[0] | {"id": "warm"}], url)
            queue.wait_for(url, ["warm"])
            stop(proc)
            if only_processes:
                processes(url, client, jobs, root)
                return

            rates = {}
            for n in (1, 2, 4):
                out = root / f"out-{n}"
                rates[n], states = timed_run(url, client, jobs, out, n)
                if n == 1:
                    ordered = sorted(states, key=lambda s: s["started"])
                    gaps = [b["started"] - a["finished"] for a, b in itertools.pairwise(ordered)]
                    record = {s["id"]: json.loads((out / s["id"] / "job.json").read_text())
                              for s in states}  # fmt: skip
                    to_done = [s["finished"] - record[s["id"]]["finished"] for s in states]
            # Results in a local S3-compatible store against a local folder, 2 workers each,
            # run one after the other twice to even out the machine's drift.
            s3proc, env = s3_store(root / "s3", free_port())
            try:
                pairs = []
                for k in range(2):
                    folder, _ = timed_run(url, client, jobs, root / f"out-f{k}", 2)
                    bucket, _ = timed_run(url, client, jobs, f"s3://bench/out-{k}", 2, env)
                    pairs.append((folder, bucket))
                # The store's own part, apart from the machine's drift between runs: one
                # result sent again and again, as a worker sends it.
                saved = {k: os.environ.get(k) for k in env}
                os.environ.update(env)
                try:
                    from montavo.storage import Store

                    made = root / "out-f0" / jobs[0]["id"]
                    names = sorted(p.name for p in made.glob("FINAL_RECAP.*"))
                    with Store.parse("s3://bench/again") as store:
                        sends = []
                        for k in range(5):
                            t = time.perf_counter()
                            store.publish(f"j{k}", made, names)
                            sends.append(time.perf_counter() - t)
                    size = sum((made / n).stat().st_size for n in names) / 1e6
                finally:
                    for k, v in saved.items():
                        os.environ.pop(k) if v is None else os.environ.__setitem__(k, v)
            finally:
                s3proc.terminate()
                s3proc.wait(10)
            print()
            print(f"job queue, {JOBS} jobs of 6 segments (60 s 1920x1080 source), "
                  f"{os.process_cpu_count()} cores")  # fmt: skip
            for n, rate in rates.items():
                print(f"  {n} worker process(es): {rate:6.1f} jobs/min, "
                      f"{rate / rates[1]:.2f}x one worker")  # fmt: skip
            print(
                f"  a free worker to its next job's start: median "
                f"{statistics.median(gaps) * 1000:.0f} ms, max {max(gaps) * 1000:.0f} ms"
            )
            folder = statistics.mean(f for f, _ in pairs)
            bucket = statistics.mean(b for _, b in pairs)
            print(f"  results in a local S3 store (rclone serve s3), 2 workers: {bucket:6.1f} "
                  f"jobs/min, against {folder:6.1f} to a folder ({bucket / folder - 1:+.1%}; "
                  "goal: within 5%)")  # fmt: skip
            per_job = 60 / folder * 2  # seconds of a worker's time per job
            print(f"  sending one result ({size:.1f} MB) to the store: median "
                  f"{statistics.median(sends) * 1000:.0f} ms, "
                  f"{statistics.median(sends) / per_job:.1%} of a job's time")  # fmt: skip
            print(
                f"  result written to done in Redis: median "
                f"{statistics.median(to_done) * 1000:.0f} ms, max {max(to_done) * 1000:.0f} ms"
            )

            # A worker killed mid-job, and the time until another takes its job.
            client.flushall()
            out = root / "out-kill"
            a, b = worker(url, out, 1), worker(url, out, 1)
            time.sleep(3)
            queue.submit([jobs[0] | {"id": "killed", "speed": 0.5}], url)
            store = queue.Status(client)
            while (s := store.get("killed")) is None or s.get("stage") != "render":
                time.sleep(0.05)
            os.kill(int(s["worker"].rsplit(":", 1)[1]), signal.SIGKILL)
            killed = time.perf_counter()
            while (t := store.get("killed"))["worker"] == s["worker"]:
                time.sleep(0.05)
            again = time.perf_counter() - killed
            print(f"  SIGKILLed worker to its job taken again: {again:.1f} s "
                  f"(bound {queue.REQUEUE_BOUND:g} s)")  # fmt: skip
            assert t["state"] in ("running", "done")
            queue.wait_for(url, ["killed"])

            # Redis killed mid-render and started again: the render goes on, and its progress
            # is written again once Redis is back.
            queue.submit([jobs[0] | {"id": "outage", "speed": 0.5}], url)
            while (s := store.get("outage")) is None or s.get("stage") != "render":
                time.sleep(0.05)
            client.close()
            redis.kill()
            redis.wait()
            time.sleep(3)
            redis = start_redis()
            restarted = time.perf_counter()
            seen = None
            while seen is None:
                try:
                    t = store.get("outage")
                    if t is not None and t.get("updated", 0) > s["updated"] + 3:
                        seen = time.perf_counter() - restarted
                except Exception:  # noqa: BLE001 - Redis still loading its file
                    pass
                time.sleep(0.02)
            (final,) = queue.wait_for(url, ["outage"])
            print(f"  Redis restart to the running job's progress written again: {seen:.2f} s "
                  f"(it ended {final['state']}, attempt {final['attempt']})")  # fmt: skip
            for p in (a, b):
                if p.poll() is None:
                    stop(p)
        finally:
            redis.terminate()
            redis.wait(10)


def _until(check, timeout: float = 600, every: float = 0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if got := check():
            return got
        time.sleep(every)
    raise TimeoutError("the benchmark waited too long")


def outages() -> None:
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp:
        root = Path(tmp)
        port = free_port()
        url = f"redis://127.0.0.1:{port}/0"
        redis = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--dir", tmp,
             "--save", ""], stdout=subprocess.DEVNULL,
        )  # fmt: skip
        s3 = None
        try:
            client = broker_client(url)
            store = queue.Status(client)
            make_source(root / "source.mp4")
            job = {"source": str(root / "source.mp4"), "segments": SEGMENTS[:2], "cover": False,
                   "cache_dir": str(root / "cache")}  # fmt: skip

            # The store away while a render runs, back 15 s after the first failed send.
            s3_port = free_port()
            s3, env = s3_store(root / "s3", s3_port)
            proc = worker(url, "s3://bench/out", 1, env)
            back_to_done = []
            try:
                for k in range(3):
                    (i,) = queue.submit([job | {"speed": 1.0 + 0.1 * k}], url)
                    _until(lambda i=i: (store.get(i) or {}).get("stage") == "render")
                    s3.terminate()
                    s3.wait(10)
                    _until(lambda i=i: (store.get(i) or {}).get("stage") == "upload")
                    time.sleep(15)
                    s3, _ = s3_store(root / "s3", s3_port)
                    back = time.perf_counter()
                    (state,) = queue.wait_for(url, [i], timeout=300)
                    back_to_done.append(time.perf_counter() - back)
                    assert state["state"] == "done" and state["attempt"] == 1, state
            finally:
                stop(proc)

            # Cancels of running jobs, into a folder.
            proc = worker(url, root / "out", 1)
            took = []
            try:
                for k in range(5):
                    (i,) = queue.submit([job | {"speed": 0.5 + 0.01 * k}], url)
                    _until(lambda i=i: (store.get(i) or {}).get("stage") == "render")
                    time.sleep(0.5)
                    start = time.perf_counter()
                    said = queue.cancel(url, [i])
                    took.append(time.perf_counter() - start)
                    assert said == {i: "cancelled"}, said
            finally:
                stop(proc)
            print()
            print(f"outages and stops, {os.process_cpu_count()} cores")
            print(f"  store back to the upload done: median {statistics.median(back_to_done):.1f}"
                  f" s, max {max(back_to_done):.1f} s (of 3)")  # fmt: skip
            print(f"  cancel of a running job: median {statistics.median(took):.2f} s, max "
                  f"{max(took):.2f} s (of 5; goal < 2 s)")  # fmt: skip
        finally:
            if s3 is not None and s3.poll() is None:
                s3.terminate()
                s3.wait(10)
            redis.terminate()
            redis.wait(10)


def _broker_client(url: str):
    try:
        return queue.broker(url).client
    except queue.BrokerError:
        return None


if __name__ == "__main__":
    # "outages": the store's outage and cancels; "processes": only the jobs a minute with 1, 2
    # and 4 worker processes.
    if sys.argv[1:] == ["outages"]:
        outages()
    else:
        main(only_processes=sys.argv[1:] == ["processes"])
