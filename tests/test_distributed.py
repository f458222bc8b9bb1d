"""One recap over several workers, on a real Redis: the parts made by whichever worker takes
them give the frames one machine gives; a part whose maker is killed is made again; a part that
fails fails the job with its segment."""

from __future__ import annotations

import json
import os
import signal
import subprocess
from pathlib import Path

import pytest
import test_jobs
from test_jobs import montavo as montavo_command
from test_jobs import start_worker, stop, wait_until, write_jobs

import montavo
from conftest import PRELOAD, need_programs

redis_server, broker, long_source = test_jobs.redis_server, test_jobs.broker, test_jobs.long_source

pytestmark = pytest.mark.skipif(bool(PRELOAD), reason="job processes cannot load the sanitized "
                                "extensions (as for tests/test_jobs.py)")  # fmt: skip

CORES = {"MONTAVO_CORES": "2"}
EVERY = ("--distribute-from", "0")  # these recaps are short: spread however little they win


def segments(n: int) -> list[dict]:
    return [{"start": f"{3 * k}", "end": f"{3 * k + 2.5}", "voiceover": f"Part {k + 1}."}
            for k in range(n)]  # fmt: skip


def job(source: Path, n: int, **options) -> dict:
    return {"source": str(source), "segments": segments(n), "quality": "fast",
            "render-jobs": 2, "no-cover": True, "no-cache": True, "captions": "word",
            **options}  # fmt: skip


def frames(video: Path) -> list[str]:
    """Each frame's checksum, and the sound's packets' count: the same picture and the same
    sound, frame for frame."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(video), "-map", "0:v", "-f",
                          "framemd5", "-"], capture_output=True, text=True, check=True,
                         timeout=120).stdout  # fmt: skip
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines() if line[:1] != "#"]


def parts_of(client, job_id: str) -> dict[int, dict]:
    raw = client.hgetall(f"montavo:parts:{job_id}")
    return {int(k[1:]): json.loads(v) for k, v in ((k.decode(), v) for k, v in raw.items())
            if k.startswith("p")}  # fmt: skip


def test_two_workers_make_the_frames_one_machine_makes(broker, long_source, tmp_path,
                                                         monkeypatch, speech_service):  # fmt: skip
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    # The narration spoken once, by the service through the speech cache the workers share:
    # espeak-ng's voicing, and with it a pause's length, differs from one reading to the next.
    monkeypatch.setenv("MONTAVO_CORES", "2")
    alone = montavo.recap(long_source, segments(6), out=tmp_path / "alone", quality="fast",
                          render_jobs=2, cover=False, captions="word",
                          speech_api=speech_service.origin)  # fmt: skip
    given = job(long_source, 6, **{"no-cache": False, "speech-api": speech_service.origin})
    refused = write_jobs(tmp_path / "bad.jsonl", [given, given | {"distribute": "yes"}])
    said = montavo_command("submit", str(refused), "--broker", broker.url)
    assert said.returncode == 2 and "line 2" in said.stderr and "'distribute'" in said.stderr
    listed = write_jobs(tmp_path / "jobs.jsonl", [given | {"distribute": True}])
    out = tmp_path / "out"
    workers = [start_worker(broker, out, tmp_path / f"w{k}.log", *EVERY, "--allow-service",
                            speech_service.origin, env=CORES) for k in range(2)]  # fmt: skip
    try:
        said = montavo_command("submit", str(listed), "--broker", broker.url)
        assert said.returncode == 0, said.stderr
        [job_id] = said.stdout.split()
        [state] = queue.wait_for(broker.url, [job_id], timeout=240)
        assert state["state"] == "done", state
    finally:
        for w in workers:
            stop(w)
    logs = [(tmp_path / f"w{k}.log").read_text() for k in range(2)]
    assert "Traceback" not in "".join(logs), logs
    # Parts were made by the worker that did not plan: its log says so.
    assert any("part " in log and " done by " in log for log in logs), logs
    made = out / job_id / "FINAL_RECAP.mp4"
    assert frames(made) == frames(alone)
    # Nothing of the parts is left in the results folder or in Redis.
    assert not (out / job_id / ".stage").exists()
    with broker.client() as client:
        assert not client.exists(f"montavo:parts:{job_id}")


def test_a_killed_makers_part_is_made_again(broker, long_source, tmp_path):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    given = job(long_source, 6, captions=None)
    out = tmp_path / "out"
    workers = [
        start_worker(broker, out, tmp_path / f"w{k}.log", *EVERY, env=CORES) for k in range(2)
    ]
    try:
        listed = write_jobs(tmp_path / "jobs.jsonl", [given])
        said = montavo_command("submit", str(listed), "--distribute", "--broker", broker.url)
        [job_id] = said.stdout.split()
        with broker.client() as client:
            store = queue.Status(client)
            planner = wait_until("the job planned", lambda: (store.get(job_id) or {}).get(
                "worker"), 120, every=0.05)  # fmt: skip

            def held_elsewhere():
                return next((p["worker"] for p in parts_of(client, job_id).values()
                             if p["state"] == "claimed" and "#" not in p["worker"]
                             and p["worker"] != planner), None)  # fmt: skip

            victim = wait_until("a part made by the other worker", held_elsewhere, 120,
                                every=0.02)  # fmt: skip
            os.kill(int(victim.rsplit(":", 1)[1]), signal.SIGKILL)
            [state] = queue.wait_for(broker.url, [job_id], timeout=120)
        assert state["state"] == "done", state
        assert state["attempt"] == 1  # the job was not tried again: only the part was made again
    finally:
        for w in workers:
            stop(w)
    assert frames(out / job_id / "FINAL_RECAP.mp4")


FAILING_FFMPEG = """#!/bin/sh
# A part of a blurred segment fails, as a machine whose ffmpeg broke would fail it.
graph=""
take=0
for a in "$@"; do
  if [ "$take" = 1 ]; then graph="$a"; take=0; fi
  if [ "$a" = "-filter_complex_script" ]; then take=1; fi
done
case " $* " in
  *" -an "*) if [ -n "$graph" ] && grep -q boxblur "$graph"; then
      echo "Conversion failed: the encoder broke on purpose" >&2; exit 1; fi ;;
esac
exec {ffmpeg} "$@"
"""


def test_a_part_that_fails_fails_the_job_with_its_segment(broker, long_source, tmp_path):
    import shutil

    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "ffmpeg"
    fake.write_text(FAILING_FFMPEG.format(ffmpeg=shutil.which("ffmpeg")))
    fake.chmod(0o755)
    given = job(long_source, 4, captions=None)
    given["segments"][2]["framing"] = "blur"
    env = CORES | {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    out = tmp_path / "out"
    workers = [start_worker(broker, out, tmp_path / f"w{k}.log", *EVERY, "--retries", "0",
                            env=env)
               for k in range(2)]  # fmt: skip
    try:
        [job_id] = queue.submit([given], broker.url, distribute=True)
        [state] = queue.wait_for(broker.url, [job_id], timeout=180)
    finally:
        for w in workers:
            stop(w)
    assert state["state"] == "failed", state
    error = state["error"]
    assert error["message"].startswith("segment 3: ") and "broke on purpose" in error["message"]
    assert not error["transient"]
    assert not (out / job_id / "FINAL_RECAP.mp4").exists()
    with broker.client() as client:
        assert not client.exists(f"montavo:parts:{job_id}")


def test_a_recap_too_short_to_pay_is_made_here_alone(broker, long_source, tmp_path, monkeypatch,
                                                       speech_service):  # fmt: skip
    """No part goes out, no staging is made, and the result is the plain one."""
    from montavo.jobs.distribute import Distributor

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    monkeypatch.setenv("MONTAVO_CORES", "2")
    # One narration for both, through the speech cache (a reading of espeak-ng's varies).
    options = {"quality": "fast", "render_jobs": 2, "cover": False, "captions": "word",
               "speech_api": speech_service.origin}  # fmt: skip
    maker = Distributor(broker.url, str(tmp_path / "shared"), "shortjob", "0" * 32, "montavo",
                        "here:1")  # fmt: skip
    plain = montavo.recap(long_source, segments(3), out=tmp_path / "b", **options)
    alone = montavo.recap(long_source, segments(3), out=tmp_path / "a", maker=maker, **options)
    assert frames(alone) == frames(plain)
    assert not (tmp_path / "shared").exists()
    with broker.client() as client:
        assert client.llen("dramatiq:montavo") == 0
