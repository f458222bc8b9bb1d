"""Steering the queue: the list of live workers, a worker's metrics, queues by name, tries and
back-off as worker settings, old records removed, and jobs on one machine sharing its cores;
with a real redis-server on 127.0.0.1 and real worker processes."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import time

import pytest
import requests
import test_jobs
from test_jobs import (
    FlakySpeech,
    long_jobs,
    montavo,
    short_jobs,
    start_worker,
    stop,
    wait_until,
    write_jobs,
)

from conftest import PRELOAD, need_programs

redis_server, broker = test_jobs.redis_server, test_jobs.broker
source, long_source = test_jobs.source, test_jobs.long_source

pytestmark = pytest.mark.skipif(bool(PRELOAD), reason="job processes cannot load the sanitized "
                                "extensions (as for tests/test_jobs.py)")  # fmt: skip


def listed(broker) -> list[dict]:
    from montavo.jobs import queue

    return queue.workers(broker.url)


def test_workers_lists_the_live_workers_and_drops_a_killed_one(broker, tmp_path):
    cores = len(os.sched_getaffinity(0))
    killed = start_worker(broker, tmp_path / "out", tmp_path / "a.log", "--processes", "2",
                          "--queue", "montavo", "--queue", "urgent", "--worker-ttl", "8")  # fmt: skip
    stopped = start_worker(broker, tmp_path / "out", tmp_path / "b.log", "--worker-ttl", "8")
    try:
        seen = wait_until("both workers listed", lambda: (w := listed(broker)) and len(w) == 2
                          and all(len(x["names"]) == x["processes"] for x in w) and w, 60)  # fmt: skip
        by_pid = {w["pid"]: w for w in seen}
        a, b = by_pid[killed.pid], by_pid[stopped.pid]
        assert a["host"] == b["host"] == socket.gethostname()
        assert (a["processes"], a["queues"], a["jobs"]) == (2, ["montavo", "urgent"], [])
        assert (b["processes"], b["queues"]) == (1, ["montavo"])
        # Jobs running side by side split the machine's cores.
        assert (a["cores"], b["cores"]) == (max(1, cores // 2), cores)
        assert all(0 <= w["beat_age"] < 8 for w in seen)
        assert all(n.startswith(f"{socket.gethostname()}:") for n in a["names"] + b["names"])
        shown = montavo("workers", "--json", "--broker", broker.url).stdout.splitlines()
        assert sorted(json.loads(line)["pid"] for line in shown) == sorted(by_pid)
        text = montavo("workers", "--broker", broker.url).stdout
        assert f"{socket.gethostname()}:{killed.pid}  2 process(es) of " in text
        assert "queues montavo, urgent  jobs idle  beat " in text

        stop(stopped)  # a clean stop takes its record with it
        assert [w["pid"] for w in listed(broker)] == [killed.pid]
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait(30)
        # Until its time is up: its last write, at most 2 s before, lives 8 s.
        assert [w["pid"] for w in listed(broker)] == [killed.pid]
        wait_until("the killed worker gone", lambda: listed(broker) == [], 8 + 5)
    finally:
        stop(stopped)
        stop(killed)
    assert montavo("workers", "--broker", broker.url).stdout == "no workers\n"


def scrape(port: int) -> dict[str, float]:
    from prometheus_client.parser import text_string_to_metric_families

    answer = requests.get(f"http://127.0.0.1:{port}/metrics", timeout=10)
    answer.raise_for_status()
    samples = {}
    for family in text_string_to_metric_families(answer.text):
        for s in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
            samples[f"{s.name}{{{labels}}}" if labels else s.name] = s.value
    return samples


def test_metrics_are_scraped_over_http(broker, long_source, source, tmp_path):
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    from montavo.jobs import queue

    log = tmp_path / "w.log"
    worker = start_worker(broker, tmp_path / "out", log, "--metrics-port", "0")
    try:
        said = wait_until("the metrics' address", lambda: re.search(
            r"metrics on http://127\.0\.0\.1:(\d+)/metrics", log.read_text()), 60)  # fmt: skip
        port = int(said[1])
        before = scrape(port)
        assert before['montavo_queue_length{queue="montavo"}'] == 0
        assert before["montavo_jobs_running"] == 0
        assert before['montavo_jobs_ended_total{state="done"}'] == 0
        jobs = write_jobs(
            tmp_path / "jobs.jsonl", long_jobs(long_source, 1) + short_jobs(source, 1)
        )
        ids = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
        with broker.client() as client:
            store = queue.Status(client)
            wait_until("the long job rendering", lambda: (store.get(ids[0]) or {}).get(
                "stage") == "render", 180, every=0.05)  # fmt: skip
            during = scrape(port)
        assert during["montavo_jobs_running"] == 1
        assert during['montavo_queue_length{queue="montavo"}'] == 1  # the short job waits
        states = queue.wait_for(broker.url, ids, timeout=300)
        assert [s["state"] for s in states] == ["done", "done"]
        after = wait_until("both ends counted", lambda: (m := scrape(port))[
            'montavo_jobs_ended_total{state="done"}'] == 2 and m, 10)  # fmt: skip
    finally:
        stop(worker)
    assert after["montavo_jobs_running"] == 0
    assert after['montavo_queue_length{queue="montavo"}'] == 0
    assert after["montavo_render_seconds_count"] == 2
    took = sum(s["finished"] - s["started"] for s in states)
    assert 0.5 * took < after["montavo_render_seconds_sum"] <= took + 1
    assert after['montavo_jobs_ended_total{state="failed"}'] == 0


def test_a_metrics_port_in_use_is_refused_with_its_reason(broker, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = str(taken.getsockname()[1])
        refused = montavo("worker", "--out-root", str(tmp_path), "--metrics-port", port,
                          env={"MONTAVO_BROKER": broker.url}, timeout=60)  # fmt: skip
    assert refused.returncode == 1, refused.stderr
    assert f"cannot serve metrics on 127.0.0.1 port {port}: " in refused.stderr
    assert "Traceback" not in refused.stderr


@pytest.mark.parametrize("bad", ["", "has space", "-dash-first", "a.DQ", "x" * 65, "../up"])
def test_a_queue_name_that_cannot_be_one_is_refused(broker, source, tmp_path, bad):
    (job,) = short_jobs(source, 1)
    plain = write_jobs(tmp_path / "plain.jsonl", [job])
    named = write_jobs(tmp_path / "named.jsonl", [job, job | {"queue": bad}])
    # (--queue=NAME: a name that starts with '-' is taken as the option's value, not an option)
    for args in (["submit", str(plain), f"--queue={bad}"], ["submit", str(named)],
                 ["worker", "--out-root", str(tmp_path), f"--queue={bad}"]):  # fmt: skip
        refused = montavo(*args, "--broker", broker.url)
        assert refused.returncode == 2, (args, refused.stdout, refused.stderr)
        assert "queue's name" in refused.stderr
    assert "line 2" in montavo("submit", str(named), "--broker", broker.url).stderr
    assert montavo("status", "--broker", broker.url).stdout == "no jobs\n"


def test_a_job_on_a_named_queue_is_taken_only_by_that_queues_worker(broker, source, tmp_path):
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    from montavo.jobs import queue

    plain, by_field, by_option = short_jobs(source, 3)
    jobs = write_jobs(tmp_path / "jobs.jsonl", [plain, by_field | {"queue": "urgent"}])
    ids = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
    more = write_jobs(tmp_path / "more.jsonl", [by_option])
    ids += montavo("submit", str(more), "--broker", broker.url, "--queue", "urgent").stdout.split()
    out = tmp_path / "out"
    default = start_worker(broker, out, tmp_path / "d.log")
    urgent = None
    try:
        (done,) = queue.wait_for(broker.url, ids[:1], timeout=180)
        assert done["state"] == "done"
        # The default queue's worker has nothing else to take: the urgent jobs wait.
        time.sleep(2)
        assert [s["state"] for s in queue.status(broker.url, ids[1:])] == ["queued", "queued"]
        urgent = start_worker(broker, out, tmp_path / "u.log", "--queue", "urgent")
        states = queue.wait_for(broker.url, ids[1:], timeout=180)
        names = {w["pid"]: w["names"] for w in listed(broker)}
    finally:
        stop(default)
        if urgent is not None:
            stop(urgent)
    assert [s["state"] for s in states] == ["done", "done"]
    assert done["worker"] in names[default.pid]
    assert all(s["worker"] in names[urgent.pid] for s in states)
    # A job keeps its queue when it goes back: requeued, it waits for the urgent workers again.
    assert montavo("forget", ids[1], "--broker", broker.url).returncode == 0
    again = write_jobs(tmp_path / "again.jsonl", [by_field | {"queue": "urgent"}])
    assert montavo("submit", str(again), "--broker", broker.url).stdout.split() == [ids[1]]
    assert montavo("cancel", ids[1], "--broker", broker.url).returncode == 0
    assert montavo("requeue", ids[1], "--broker", broker.url).returncode == 0
    with broker.client() as client:
        assert client.llen("dramatiq:urgent") == 2 and client.llen("dramatiq:montavo") == 0


def test_the_retries_setting_is_honoured(broker, source, tmp_path, speech_service):
    need_programs("ffmpeg", "ffprobe")
    from montavo.jobs import queue

    # Every request refused: each try is the speech client's 5 requests, then a passing fault.
    flaky = FlakySpeech(speech_service.origin, failures=10_000)
    job = {"source": str(source), "segments": [{"start": "0", "end": "2", "voiceover": "Again."}],
           "speech-api": flaky.origin, "no-cache": True}  # fmt: skip
    (job_id,) = montavo("submit", str(write_jobs(tmp_path / "j.jsonl", [job])), "--broker",
                        broker.url).stdout.split()  # fmt: skip
    log = tmp_path / "w.log"
    worker = start_worker(broker, tmp_path / "out", log, "--allow-service", flaky.origin,
                          "--retries", "1", "--backoff-min", "0.25", "--backoff-max", "0.5")  # fmt: skip
    try:
        (state,) = queue.wait_for(broker.url, [job_id], timeout=180)
    finally:
        stop(worker)
        flaky.close()
    assert state["state"] == "failed" and state["attempt"] == 2, state
    assert flaky.refused == 2 * 5
    tries = [line for line in log.read_text().splitlines() if f"job {job_id} " in line]
    assert len(tries) == 2 and "to be tried again in 0.25 s (try 2 of 2)" in tries[0], tries


DAY = 86_400.0


@pytest.mark.parametrize("how", ["forget", "worker"])
def test_old_final_records_are_removed_and_the_rest_kept(broker, tmp_path, how):
    now = time.time()
    # (id, state, days since it ended or was last written, kept)
    table = [
        ("old-done", "done", 40, False),
        ("old-failed", "failed", 31, False),
        ("old-cancelled", "cancelled", 45, False),
        ("fresh-failed", "failed", 29, True),
        ("fresh-done", "done", 0, True),
        ("old-queued", "queued", 60, True),
        ("old-retrying", "retrying", 60, True),
        ("old-running", "running", 60, True),  # its worker long lost: still not ended
    ]  # fmt: skip
    with broker.client() as client:
        for job_id, state, days, _ in table:
            at = now - days * DAY
            final = state in ("done", "failed", "cancelled")
            client.hset(f"montavo:job:{job_id}", mapping={
                "state": json.dumps(state), "updated": at, "beat": json.dumps(at),
                "finished": json.dumps(at if final else None), "ticket": json.dumps("t"),
                "job": "null"})  # fmt: skip
            client.sadd("montavo:jobs", job_id)
            if not final:
                client.sadd("montavo:active", job_id)
    kept = sorted(i for i, *_, keep in table if keep)
    gone = sorted(i for i, *_, keep in table if not keep)
    if how == "forget":
        said = montavo("forget", "--older-than", "30", "--broker", broker.url)
        assert said.returncode == 0, said.stderr
        assert sorted(said.stdout.splitlines()) == [f"{i}  forgotten" for i in gone]
    else:
        worker = start_worker(broker, tmp_path / "out", tmp_path / "w.log", "--keep-records", "30")
        try:
            with broker.client() as client:
                wait_until("the old records removed", lambda: not client.exists(
                    *(f"montavo:job:{i}" for i in gone)), 60)  # fmt: skip
        finally:
            stop(worker)
    shown = montavo("status", "--broker", broker.url).stdout.splitlines()
    assert sorted(line.split()[0] for line in shown) == kept
    with broker.client() as client:
        assert sorted(i.decode() for i in client.smembers("montavo:jobs")) == kept
        assert not client.sismember("montavo:active", "old-done")
    assert montavo("forget", "--older-than", "30", "--broker", broker.url).stdout == (
        "no ended job older than 30 days\n"
    )


@pytest.mark.parametrize(
    ("given", "expected"),
    [(None, "all"), ("2", 2), (" 1 ", 1), ("100000", "all"), ("0", "all"), ("-3", "all"),
     ("two", "all"), ("", "all")],
)  # fmt: skip
def test_a_jobs_cores_are_at_most_the_variables(monkeypatch, given, expected):
    from montavo.jobs import cores

    if given is None:
        monkeypatch.delenv("MONTAVO_CORES", raising=False)
    else:
        monkeypatch.setenv("MONTAVO_CORES", given)
    machine = len(os.sched_getaffinity(0))
    assert cores.cores_here() == (machine if expected == "all" else min(machine, expected))
    assert cores.share(4) == max(1, cores.cores_here() // 4)


def test_a_batchs_jobs_share_the_cores_and_the_variable_is_put_back(monkeypatch, tmp_path):
    from montavo.jobs import batch, cores

    monkeypatch.setenv("MONTAVO_CORES", "7")
    seen = []
    monkeypatch.setattr(batch, "run_isolated", lambda *a, **k: seen.append(
        os.environ["MONTAVO_CORES"]))  # fmt: skip
    jobs = [{"source": f"{k}.mp4", "segments": [{"start": "0", "end": "1", "voiceover": "Hi."}]}
            for k in range(3)]  # fmt: skip
    result = batch.run_batch(jobs, tmp_path, jobs_at_once=2)
    assert len(result["done"]) == 3
    share = max(1, min(7, len(os.sched_getaffinity(0))) // 2)
    assert seen == [str(share)] * 3 and cores.share(2) == share
    assert os.environ["MONTAVO_CORES"] == "7"
