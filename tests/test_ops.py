"""Operations: what a worker leaves on its machine (nothing a dead process made outlives a
worker started after it, nor any lock), and the README's recipe run as written, by a user of
its own."""

from __future__ import annotations

import fcntl
import json
import os
import signal
from pathlib import Path

import pytest
import test_jobs
from test_jobs import left_behind, long_jobs, montavo, start_worker, stop, wait_until, write_jobs

from conftest import PRELOAD, need_programs

README = Path(__file__).parent.parent / "README.md"
REPO = Path(__file__).parent.parent
# The queue tests' own redis-server and source.
redis_server, broker, long_source = test_jobs.redis_server, test_jobs.broker, test_jobs.long_source

# The queue's workers start their job processes afresh, without a sanitizer's preload.
pytestmark = pytest.mark.skipif(bool(PRELOAD), reason="job processes cannot load the sanitized "
                                "extensions (as for tests/test_jobs.py)")  # fmt: skip


def test_a_worker_killed_mid_job_leaves_nothing_once_another_starts_here(
    broker, long_source, s3, tmp_path
):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    private = tmp / f"montavo-{os.geteuid()}"
    jobs = write_jobs(tmp_path / "jobs.jsonl", long_jobs(long_source, 1))
    (job_id,) = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
    root, env = f"s3://{s3.bucket}/recaps", {"TMPDIR": str(tmp)}
    with broker.client() as client:
        store = queue.Status(client)
        first = start_worker(broker, root, tmp_path / "w1.log", env=env)
        try:

            def rendering():
                s = store.get(job_id) or {}
                made = list(private.glob("work/*/montavo-work-*"))
                return s if s.get("stage") == "render" and made else None

            seen = wait_until("the job rendering", rendering, 180, every=0.05)
            dead = list((private / "work").iterdir())
            os.kill(int(seen["worker"].rsplit(":", 1)[1]), signal.SIGKILL)
            first.wait(30)
        finally:
            stop(first)
    # What the killed try left: its working files, and its staged job, running for ever.
    assert dead and all(p.is_dir() and any(p.iterdir()) for p in dead)
    staged = private / "staging" / job_id
    assert json.loads((staged / "job.json").read_text())["state"] == "running"
    assert (staged / ".lock").exists()
    second = start_worker(broker, root, tmp_path / "w2.log", env=env)
    try:
        wait_until("the dead process's folder removed", lambda: not any(p.exists() for p in dead),
                   queue.TIDY_S + 10)  # fmt: skip
        (state,) = queue.wait_for(broker.url, [job_id], timeout=180 + queue.REQUEUE_BOUND)
    finally:
        stop(second)
    assert state["state"] == "done" and state["attempt"] == 2, state
    logs = (tmp_path / "w1.log").read_text() + (tmp_path / "w2.log").read_text()
    assert logs.count(f"job {job_id} done after") == 1, logs
    assert "Traceback" not in logs, logs
    assert left_behind(tmp) == []  # no working folder, no staged job, no lock file
    assert s3.client.head_object(Bucket=s3.bucket, Key=f"recaps/{job_id}/FINAL_RECAP.mp4")


def _record(state: str, worker: str = "elsewhere.example:7") -> dict[str, str]:
    return {"state": json.dumps(state), "worker": json.dumps(worker)}


def test_clean_removes_what_dead_processes_left_and_nothing_else(broker, tmp_path):
    from montavo.jobs import scratch

    private = tmp_path / f"montavo-{os.geteuid()}"
    for folder in (private, private / "work", private / "staging"):
        folder.mkdir(mode=0o700)
    boot, host, me = scratch.boot_id(), scratch.host(), os.getpid()
    start = scratch.started(me)
    never = int(Path("/proc/sys/kernel/pid_max").read_text())  # no pid reaches it
    # (entry, its job.json state if staged, removed without a broker, with one, why)
    table = [
        (f"work/{me}.{start}.{boot}.{host}", None, False, False, ""),  # a live process's
        (f"work/{never}.5.{boot}.{host}", None, True, True, f"its process {never} is gone"),
        (f"work/{me}.1.{boot}.{host}", None, True, True, "another process's now"),
        (f"work/{me}.{start}.0-old-boot.{host}", None, True, True, "before this machine's last boot"),
        (f"work/{me}.1.{boot}.elsewhere.example", None, False, False, ""),  # another host's
        ("work/notes", None, False, False, ""),  # not named by a process: not ours to judge
        ("work/.gone-1a2b", None, True, True, "half removed"),
        ("staging/unfinished", "running", True, True, "its try ended unfinished (running)"),
        ("staging/whole-gone", "done", False, True, "published or made elsewhere"),
        ("staging/whole-elsewhere", "done", False, True, "published or made elsewhere"),
        ("staging/whole-queued", "done", False, False, ""),
        ("staging/busy", "running", False, False, ""),  # being made here now
    ]  # fmt: skip
    for entry, state, *_ in table:
        (private / entry).mkdir()
        (private / entry / "part.bin").write_bytes(b"x" * 1000)
        if state is not None:
            (private / entry / "job.json").write_text(json.dumps({"state": state}))
    with broker.client() as client:
        client.hset("montavo:job:whole-elsewhere", mapping=_record("done"))
        client.hset("montavo:job:whole-queued", mapping=_record("queued"))
    held = os.open(private / "staging/busy/.lock", os.O_RDWR | os.O_CREAT)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        env = {"TMPDIR": str(tmp_path)}
        for args, column, verb in (
            (["--dry-run"], 2, "would remove"), ([], 2, "removed"),
            (["--broker", broker.url, "--dry-run"], 3, "would remove"),
            (["--broker", broker.url], 3, "removed"),
        ):  # fmt: skip
            before = {row[0] for row in table if (private / row[0]).exists()}
            expected = {private / row[0]: row[4] for row in table
                        if row[column] and row[0] in before}  # fmt: skip
            said = montavo("clean", *args, env=env)
            assert said.returncode == 0, said.stderr
            lines = dict(ln.removeprefix(f"{verb} ").split(": ", 1)
                         for ln in said.stdout.splitlines() if expected)  # fmt: skip
            assert set(lines) == {str(p) for p in expected}, said.stdout
            for path, why in expected.items():
                assert why in lines[str(path)], lines[str(path)]
            for entry, *_ in table:
                removed = verb == "removed" and private / entry in expected
                assert (private / entry).exists() is (entry in before and not removed), entry
    finally:
        os.close(held)
    kept = sorted(str(p.relative_to(private)) for p in private.glob("*/*"))
    assert kept == sorted(row[0] for row in table if not row[3])
    # No lock file was left by the looks taken: only the held one is there.
    assert [str(p.relative_to(private)) for p in private.rglob(".lock")] == ["staging/busy/.lock"]
