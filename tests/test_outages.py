"""Outages with real parts: Redis away mid-render, the store away after a render, a full staging
disk, and a running job cancelled; none costs a finished render or fails a job for good."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import subprocess
import time
import uuid
from pathlib import Path

import pytest
import test_jobs
from test_jobs import long_jobs, start_worker, stop, wait_until

from conftest import PRELOAD, need_programs

redis_server, broker = test_jobs.redis_server, test_jobs.broker
source, long_source = test_jobs.source, test_jobs.long_source

pytestmark = pytest.mark.skipif(bool(PRELOAD), reason="job processes cannot load the sanitized "
                                "extensions (as for tests/test_jobs.py)")  # fmt: skip


def _log_lines(log: Path, job_id: str) -> list[str]:
    return [ln for ln in log.read_text().splitlines() if f"job {job_id} " in ln]


def _submit(broker, jobs: list[dict]) -> list[str]:
    from montavo.jobs import queue

    return queue.submit(jobs, broker.url)


def test_redis_away_15_s_mid_render_loses_no_render(broker, long_source, tmp_path):
    """Two workers: the one that sweeps finds the rendering one's beats missing when Redis is
    back, yet the job is not lost; status never says it is."""
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    (job_id,) = _submit(broker, long_jobs(long_source, 1, speed=0.4))
    out = tmp_path / "out"
    workers = [start_worker(broker, out, tmp_path / f"w{k}.log") for k in range(2)]
    try:
        with broker.client() as client:
            store = queue.Status(client)
            wait_until("the job rendering", lambda: (store.get(job_id) or {}).get("stage")
                       == "render", 180, every=0.05)  # fmt: skip
        broker.proc.terminate()  # stopped, its data kept: started again on the same port
        broker.proc.wait(10)
        time.sleep(15)
        broker.start()
        with broker.client() as client:
            store = queue.Status(client)
            seen = set()
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                state = (store.get(job_id) or {}).get("state")
                seen.add(state)
                if state in queue.FINAL_STATES:
                    break
                time.sleep(0.1)
            final = store.get(job_id)
    finally:
        for w in workers:
            stop(w)
    assert final["state"] == "done" and final["attempt"] == 1, final
    assert seen <= {"running", "done"}, seen
    logs = [ln for k in range(2) for ln in _log_lines(tmp_path / f"w{k}.log", job_id)]
    assert len([ln for ln in logs if "done after" in ln]) == 1, logs
    assert not [ln for ln in logs if "stopped beating" in ln or "stopped after" in ln], logs


def test_the_store_away_costs_only_uploads(broker, source, s3, tmp_path):
    """The store stops as the render ends and stays away past the job's own tries (2, 4, 8 s
    and the client's): the render is kept and only the upload is tried again, shown as the
    stage ``upload`` with its next try, until the store is back."""
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    job = {"source": str(source), "speed": 0.5,
           "segments": [{"start": "0", "end": "6", "voiceover": "Kept through an outage."}]}  # fmt: skip
    (job_id,) = _submit(broker, [job])
    root = f"s3://{s3.bucket}/recaps"
    worker = start_worker(broker, root, tmp_path / "w.log", "--upload-retry-for", "300",
                          "--bucket", s3.bucket)  # fmt: skip
    away = 40.0
    try:
        with broker.client() as client:
            store = queue.Status(client)

            def rendered():
                s = store.get(job_id) or {}
                return s.get("stage") == "render" and (s.get("fraction") or 0) >= 0.5

            wait_until("the render half done", rendered, 180, every=0.05)
            s3.server.stop()
            stopped = time.monotonic()
            waiting = wait_until("the upload waiting", lambda: (s := store.get(job_id) or {})
                                 .get("stage") == "upload" and s, 120, every=0.1)  # fmt: skip
            assert waiting["state"] == "running", waiting
            assert waiting["upload"]["next_try"] > time.time() - 1, waiting
            assert waiting["upload"]["tries"] >= 1
            states = set()
            while time.monotonic() - stopped < away:
                states.add((store.get(job_id) or {}).get("state"))
                time.sleep(0.2)
            assert states == {"running"}, states
            s3.server.start()
            back = time.monotonic()
            (final,) = queue.wait_for(broker.url, [job_id], timeout=120)
            uploaded_after = time.monotonic() - back
    finally:
        if s3.server.proc.poll() is not None:
            s3.server.start()
        stop(worker)
    print(f"store back to the upload done: {uploaded_after:.1f} s")
    assert final["state"] == "done" and final["attempt"] == 1, final
    assert final.get("upload") is None
    assert s3.client.head_object(Bucket=s3.bucket, Key=f"recaps/{job_id}/FINAL_RECAP.mp4")
    lines = _log_lines(tmp_path / "w.log", job_id)
    assert len([ln for ln in lines if "done after" in ln]) == 1, lines
    assert f"job {job_id}: its upload failed" in (tmp_path / "w.log").read_text()
    # One render: the engine's record of the job has one render stage, its first try's.
    record = json.loads(s3.client.get_object(Bucket=s3.bucket, Key=f"recaps/{job_id}/job.json")
                        ["Body"].read())  # fmt: skip
    assert record["attempt"] == 1 and "render" in record["stages"], record


@contextlib.contextmanager
def _small_disk(path: Path, megabytes: int):
    path.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={megabytes}m,mode=1777",
                           "tmpfs", str(path)], capture_output=True)  # fmt: skip
    if done.returncode:
        pytest.skip(f"no tmpfs mount here: {done.stderr.decode().strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=False)


def test_a_full_staging_disk_makes_the_worker_wait_not_fail(broker, source, s3, tmp_path):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    job = {"source": str(source), "segments": [{"start": "0", "end": "3", "voiceover": "Room."}]}
    with _small_disk(tmp_path / "disk", 512) as disk:
        filler = disk / "filler"
        # All but 20 MB taken.
        subprocess.run(["fallocate", "-l", f"{512 - 20}M", str(filler)], check=True)
        root = f"s3://{s3.bucket}/recaps"
        worker = start_worker(broker, root, tmp_path / "w.log", "--bucket", s3.bucket,
                              env={"TMPDIR": str(disk)})  # fmt: skip
        try:
            (job_id,) = _submit(broker, [job])
            with broker.client() as client:
                store = queue.Status(client)
                wait_until("the worker waiting for room", lambda: "given back" in (
                    tmp_path / "w.log").read_text(), 60)  # fmt: skip
                time.sleep(3 * queue.CHECK_S)  # polls and sweeps meanwhile
                shown = store.get(job_id)
                assert shown["state"] == "queued" and shown["attempt"] == 0, shown
                assert shown["waiting"]["for"] == "room" and shown["waiting"]["need"] > 20e6
                filler.unlink()
                (final,) = queue.wait_for(broker.url, [job_id], timeout=180)
        finally:
            stop(worker)
        log = (tmp_path / "w.log").read_text()
    assert final["state"] == "done" and final["attempt"] == 1, final
    assert log.count("given back") == 1 and log.count("room made") == 1, log
    assert "Traceback" not in log, log


@pytest.mark.parametrize(
    "exc, expected",
    [
        (OSError(errno.ENOSPC, "No space left on device"), True),
        (OSError(errno.EDQUOT, "Disk quota exceeded"), True),
        (OSError(errno.EACCES, "Permission denied"), False),
        ("RenderError", True),  # ffmpeg's own words, as the engine passes them on
    ],
)
def test_a_full_disk_is_worth_another_try(exc, expected):
    from montavo.errors import RenderError
    from montavo.jobs.runner import _rebuild, transient

    if exc == "RenderError":
        exc = RenderError("ffmpeg failed: av_interleaved_write_frame(): No space left on device")
    assert transient(exc) is expected
    # Across the job's process: rebuilt from its name and text, still a full disk.
    name = "NoRoom" if expected else type(exc).__name__
    assert transient(_rebuild(name, str(exc), {})) is expected


def test_looking_for_room_makes_no_folder(tmp_path):
    """An output root not made yet is measured on its nearest parent's disk, not made."""
    from montavo.jobs import scratch

    wanted = tmp_path / "not" / "made"
    assert scratch.short_of_room({wanted: 1}) == []
    assert not (tmp_path / "not").exists()
    ((folder, need, free),) = scratch.short_of_room({wanted: 1 << 62})
    assert folder == tmp_path and need > free


def _fill(path: Path) -> None:
    with open(path, "wb", buffering=0) as f:
        for chunk in (1 << 20, 4096):
            with contextlib.suppress(OSError):
                while True:
                    f.write(b"\0" * chunk)


def test_a_job_that_fills_the_disk_is_retried_and_its_staging_cleaned(
    broker, long_source, s3, tmp_path
):
    """Room enough by the estimate at the start, then the disk fills while the job renders: the
    try fails as a full disk, its staged folder goes, and a later try makes the job."""
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    (job_id,) = _submit(broker, long_jobs(long_source, 1, speed=0.5))
    with _small_disk(tmp_path / "disk", 512) as disk:
        root = f"s3://{s3.bucket}/recaps"
        worker = start_worker(broker, root, tmp_path / "w.log", "--bucket", s3.bucket,
                              env={"TMPDIR": str(disk)})  # fmt: skip
        filler = disk / "filler"
        try:
            with broker.client() as client:
                store = queue.Status(client)
                wait_until("the job rendering", lambda: (store.get(job_id) or {}).get("stage")
                           == "render", 180, every=0.05)  # fmt: skip
                _fill(filler)  # the disk taken from under the render
                failed = wait_until("the try failed", lambda: (s := store.get(job_id) or {})
                                    .get("state") == "retrying" and s, 120, every=0.05)  # fmt: skip
                assert failed["error"]["transient"] is True, failed
                staged = disk / f"montavo-{os.geteuid()}" / "staging" / job_id
                wait_until("the staged folder removed", lambda: not staged.exists(), 10)
                filler.unlink()
                (final,) = queue.wait_for(broker.url, [job_id], timeout=240)
        finally:
            with contextlib.suppress(FileNotFoundError):
                filler.unlink()
            stop(worker)
    assert final["state"] == "done" and final["attempt"] == 2, final


def test_cancel_of_a_running_job_ends_within_2_s(broker, source, tmp_path):
    """Cancelled while its segments render at once, and while it narrates."""
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    out = tmp_path / "out"
    worker = start_worker(broker, out, tmp_path / "w.log")
    took = []
    try:
        with broker.client() as client:
            store = queue.Status(client)
            for k, stage in enumerate(["render", "render", "narrate"]):
                job = {"source": str(source), "speed": 0.25 + 0.01 * k, "segments": [
                    {"start": str(s), "end": str(s + 1.2), "voiceover": f"Part {s} of {k}, "
                     f"{uuid.uuid4().hex[:6]}."} for s in range(6)]}  # fmt: skip
                (job_id,) = _submit(broker, [job])
                wait_until(f"the job at {stage}", lambda i=job_id, at=stage: (
                    store.get(i) or {}).get("stage") == at, 180, every=0.02)  # fmt: skip
                started = time.monotonic()
                said = queue.cancel(broker.url, [job_id], wait=10)
                took.append(time.monotonic() - started)
                assert said == {job_id: "cancelled"}, said
    finally:
        stop(worker)
    print("cancel took " + ", ".join(f"{t:.2f} s" for t in took))
    assert max(took) < 2.0, took
    assert not test_jobs.processes_touching(out), test_jobs.processes_touching(out)
    assert not list(out.glob("*/.*.part"))
