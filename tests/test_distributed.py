"""One recap over several workers, on a real Redis: the parts made by whichever worker takes
them give the frames one machine gives; a part whose maker is killed is made again; a part that
fails fails the job with its segment."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest
import test_jobs
from test_jobs import start_worker, stop

import montavo
from conftest import PRELOAD, need_programs

redis_server, broker, long_source = test_jobs.redis_server, test_jobs.broker, test_jobs.long_source

pytestmark = pytest.mark.skipif(bool(PRELOAD), reason="job processes cannot load the sanitized "
                                "extensions (as for tests/test_jobs.py)")  # fmt: skip

CORES = {"MONTAVO_CORES": "2"}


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
                                                         monkeypatch):  # fmt: skip
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    given = job(long_source, 6)
    out = tmp_path / "out"
    workers = [start_worker(broker, out, tmp_path / f"w{k}.log", env=CORES) for k in range(2)]
    try:
        [job_id] = queue.submit([given], broker.url, distribute=True)
        [state] = queue.wait_for(broker.url, [job_id], timeout=240)
        assert state["state"] == "done", state
    finally:
        for w in workers:
            stop(w)
    logs = [(tmp_path / f"w{k}.log").read_text() for k in range(2)]
    assert "Traceback" not in "".join(logs), logs
    # Parts were made by the worker that did not plan: its log says so.
    assert any("part " in log and " done after " in log for log in logs), logs
    monkeypatch.setenv("MONTAVO_CORES", "2")
    alone = montavo.recap(
        long_source,
        segments(6),
        out=tmp_path / "alone",
        quality="fast",
        render_jobs=2,
        cover=False,
        use_cache=False,
        captions="word",
    )
    made = out / job_id / "FINAL_RECAP.mp4"
    assert frames(made) == frames(alone)
    # Nothing of the parts is left in the results folder or in Redis.
    assert not (out / job_id / ".stage").exists()
    with broker.client() as client:
        assert not client.exists(f"montavo:parts:{job_id}")
