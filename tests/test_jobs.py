"""Jobs: the jobs file, the local batch runner, and the queue with a real redis-server on
127.0.0.1 and real worker processes."""

from __future__ import annotations

import contextlib
import gc
import http.server
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests

from conftest import LAUNCH, MONTAVO, make_video, need_programs, probe, python_env
from montavo.jobs import JobError, load_jobs
from s3server import SECRET, SlowRelay

PASSWORD = "pw-Zq81-never-shown"


def wait_until(what: str, check, timeout: float, every: float = 0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(every)
    raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Redis:
    """A redis-server of the tests' own, persisting every write (appendfsync always)."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.port = free_port()
        self.url = f"redis://:{PASSWORD}@127.0.0.1:{self.port}/0"
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        self.proc = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--dir",
             str(self.folder), "--appendonly", "yes", "--appendfsync", "always", "--save", "",
             "--requirepass", PASSWORD],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )  # fmt: skip
        wait_until("redis-server to answer", self.ping, 15, every=0.05)

    def ping(self) -> bool:
        import redis

        try:
            with redis.Redis.from_url(self.url, socket_timeout=1) as client:
                return client.ping()
        except redis.RedisError:
            return False

    def kill(self) -> None:
        assert self.proc is not None
        self.proc.kill()
        self.proc.wait(10)

    def client(self):
        import redis

        return redis.Redis.from_url(self.url)


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    need_programs("redis-server")
    server = Redis(tmp_path_factory.mktemp("redis"))
    server.start()
    yield server
    if server.proc is not None and server.proc.poll() is None:
        server.proc.terminate()
        server.proc.wait(10)


@pytest.fixture
def broker(redis_server):
    if redis_server.proc.poll() is not None:
        redis_server.start()
    with redis_server.client() as client:
        client.flushall()
    return redis_server


@pytest.fixture
def client(broker):
    with broker.client() as c:
        yield c


@pytest.fixture(scope="session")
def source(tmp_path_factory) -> Path:
    return make_video(tmp_path_factory.mktemp("jobs-media") / "source.mp4", seconds=8)


@pytest.fixture(scope="session")
def long_source(tmp_path_factory) -> Path:
    """Long enough that a render is still running when it is stopped."""
    return make_video(tmp_path_factory.mktemp("jobs-media") / "long.mp4", seconds=20)


def long_jobs(source: Path, n: int, speed: float = 1.0) -> list[dict]:
    return [{"source": str(source), "quality": "fast", "speed": speed + 0.1 * k,
             "segments": [{"start": "0", "end": "20", "voiceover": f"Long job {k}."}]}
            for k in range(n)]  # fmt: skip


def write_jobs(path: Path, jobs: list[dict]) -> Path:
    path.write_text("".join(json.dumps(j) + "\n" for j in jobs), encoding="utf-8")
    return path


def short_jobs(source: Path, n: int, **extra) -> list[dict]:
    return [
        {"source": str(source), "speed": 1.0 + 0.25 * k, "no-cover": k % 2 == 1, **extra,
         "segments": [{"start": "0", "end": "3", "voiceover": f"Job {k}, first part."},
                      {"start": "4", "end": "7", "voiceover": "And the second."}]}
        for k in range(n)
    ]  # fmt: skip


def montavo(
    *args: str, timeout: float = 120, env: dict | None = None
) -> subprocess.CompletedProcess:
    return subprocess.run([*MONTAVO, *args], capture_output=True, text=True, timeout=timeout,
                          env=python_env() | (env or {}))  # fmt: skip


def start_worker(
    broker: Redis, out: Path | str, log: Path, *extra: str, env: dict | None = None
) -> subprocess.Popen:
    # The broker from the environment, as the README runs workers: its password stays out of
    # every process's command line. These workers take the tests' files wherever they lie.
    with open(log, "wb") as f:
        return subprocess.Popen(
            [*MONTAVO, "worker", "--out-root", str(out), "--media-root", "/", *extra], stdout=f,
            stderr=subprocess.STDOUT, start_new_session=True,
            env=python_env() | {"MONTAVO_BROKER": broker.url} | (env or {}),
        )  # fmt: skip


def live_processes():
    """(pid, command line, session) of every live process: zombies are left out."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
            state, _, _, session = (
                Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[:4]
            )
        except OSError:
            continue
        if state != "Z":
            yield int(pid), cmd, int(session)


def command_lines(session: int) -> list[str]:
    """The command lines of the processes in a session."""
    return [cmd for _, cmd, sid in live_processes() if sid == session]


def stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def processes_touching(folder: Path) -> list[str]:
    """Command lines of live processes that name ``folder``: an ffmpeg left writing there."""
    # (The test's own folders are under pytest's temporary folder: only this process is left
    # out, not every command line that names pytest.)
    return [cmd for pid, cmd, _ in live_processes() if str(folder) in cmd and pid != os.getpid()]


def left_behind(tmp: Path, uid: int | None = None) -> list[str]:
    """Everything under a $TMPDIR but a user's private folder and its two empty folders."""
    private = tmp / f"montavo-{os.geteuid() if uid is None else uid}"
    kept = {private, private / "work", private / "staging"}
    return sorted(str(p.relative_to(tmp)) for p in tmp.rglob("*") if p not in kept)


def ctrl_c_in_a_terminal(args: list[str], env: dict, when) -> tuple[int, str]:
    """Runs montavo as the session leader of a pseudo-terminal and, once ``when(sid)`` holds,
    types Ctrl-C into it: the terminal sends SIGINT to its whole foreground process group, the
    command's children included. Returns the exit status and what the terminal showed, once
    no process of the session is left."""
    master, slave = os.openpty()
    # Opening its terminal by name makes it the new session's controlling terminal.
    take_terminal = "import os; os.close(os.open(os.ttyname(0), os.O_RDWR)); "
    proc = subprocess.Popen([sys.executable, "-c", take_terminal + LAUNCH, *args], stdin=slave,
                            stdout=slave, stderr=slave, env=env, start_new_session=True)  # fmt: skip
    os.close(slave)
    shown: list[bytes] = []
    done = threading.Event()

    def read() -> None:
        while not done.is_set():
            if select.select([master], [], [], 0.1)[0]:
                try:
                    data = os.read(master, 65536)
                except OSError:  # EIO: no process holds the terminal any more
                    return
                if not data:
                    return
                shown.append(data)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        wait_until("the moment to type Ctrl-C", lambda: proc.poll() is not None or when(proc.pid),
                   180, every=0.05)  # fmt: skip
        assert proc.poll() is None, b"".join(shown).decode(errors="replace")
        os.write(master, b"\x03")
        proc.wait(60)
        # The spawn resource tracker ends when it reads the end of its pipe, just after.
        with contextlib.suppress(AssertionError):
            wait_until("an empty session", lambda: not command_lines(proc.pid), 10, 0.05)
        assert not command_lines(proc.pid)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        done.set()
        reader.join(10)
        os.close(master)
    return proc.returncode, b"".join(shown).decode(errors="replace")


def assert_results(out: Path, ids: list[str]) -> None:
    """Every job has one whole vertical video, no partial file, and a done record."""
    assert sorted(p.name for p in out.iterdir() if p.is_dir()) == sorted(ids)
    for i in ids:
        folder = out / i
        assert not [p.name for p in folder.iterdir() if p.name.endswith(".part")]
        assert json.loads((folder / "job.json").read_text())["state"] == "done"
        video = probe(folder / "FINAL_RECAP.mp4")["streams"]["video"]
        assert (video["width"], video["height"]) == (1080, 1920)


# The jobs file


@pytest.mark.parametrize(
    ("lines", "line", "says"),
    [
        (['{"source": "a.mp4", "segments": [{"start": "0", "end": "1", "voiceover": "Hi."}]}', "{not json"], 2, "not valid JSON"),
        (['["a list"]'], 1, "must be a JSON object"),
        (['{"segments": []}'], 1, "'source'"),
        (['{"source": "a.mp4"}'], 1, "'segments'"),
        (['{"source": "a.mp4", "segments": [1]}'], 1, "segment 1 is not an object"),
        (['{"source": "a.mp4", "segments": [], "speeed": 2}'], 1, "unknown option 'speeed'"),
        (['{"source": "a.mp4", "segments": [], "speed": "fast"}'], 1, "the speed must be a number"),
        # Out of range is refused when submitted, not when a worker takes the job.
        (['{"source": "a.mp4", "segments": [], "speed": 20}'], 1, "the speed must be from 0.1 to 10"),
        (['{"source": "a.mp4", "segments": [], "speed": 1' + "0" * 400 + "}"], 1, "not a number that large"),
        (['{"source": "a.mp4", "segments": [], "cover": 1}'], 1, "'cover'"),
        (['{"source": "a.mp4", "segments": [], "id": "../escape"}'], 1, "'id'"),
        (['', '{"source": "a.mp4", "segments": [{"start": "0", "end": "1", "voiceover": "Hi."}], "id": "x"}',
          '{"source": "b.mp4", "segments": [{"start": "0", "end": "1", "voiceover": "Hi."}], "id": "x"}'], 3, "already used"),
    ],
)  # fmt: skip
def test_a_malformed_job_is_refused_with_its_line(tmp_path, lines, line, says):
    path = tmp_path / "jobs.jsonl"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    with pytest.raises(JobError, match=says) as caught:
        load_jobs(path)
    assert caught.value.line == line


def test_ids_come_from_content_and_paths_from_the_jobs_file(tmp_path):
    (tmp_path / "sub").mkdir()
    seg = [{"start": "0", "end": "1", "voiceover": "Hi."}]
    write_jobs(tmp_path / "sub" / "a.jsonl", [{"source": "v.mp4", "segments": seg, "speed": 2}])
    write_jobs(tmp_path / "b.jsonl", [{"segments": seg, "speed": 2, "source": "sub/v.mp4"},
                                      {"segments": seg, "speed": 2, "source": "sub/v.mp4"},
                                      {"segments": seg, "speed": 3, "source": "sub/v.mp4"}])  # fmt: skip
    (a,) = load_jobs(tmp_path / "sub" / "a.jsonl")
    b, c = load_jobs(tmp_path / "b.jsonl")
    assert a == b and a["id"] != c["id"]
    assert a["source"] == str(tmp_path / "sub" / "v.mp4")
    assert a["options"] == {"speed": 2}


def test_submit_refuses_a_bad_file_before_enqueuing_and_names_no_password(broker, client, tmp_path):
    good = {"source": "a.mp4", "segments": [{"start": "0", "end": "1", "voiceover": "Hi."}]}
    jobs = tmp_path / "jobs.jsonl"
    jobs.write_text(json.dumps(good) + "\n" + json.dumps(good | {"speed": 2}) + "\n{oops\n")
    done = montavo("submit", str(jobs), "--broker", broker.url)
    assert done.returncode == 2
    assert "line 3" in done.stderr
    assert client.dbsize() == 0

    port = free_port()
    unreachable = f"redis://:{PASSWORD}@127.0.0.1:{port}/0"
    (tmp_path / "broker").write_text(unreachable + "\n")
    named = [(["--broker", unreachable], {}), (["--broker-file", str(tmp_path / "broker")], {}),
             ([], {"MONTAVO_BROKER": unreachable})]  # fmt: skip
    for command in (["submit", str(write_jobs(jobs, [good]))], ["status"]):
        for how, env in named:
            done = montavo(*command, *how, env=env)
            assert done.returncode == 1, (how, env)
            # One line, after the warning that a password on the command line is seen by ps.
            said = [line for line in done.stderr.splitlines() if "warning:" not in line]
            assert len(said) == 1 and f"127.0.0.1:{port}" in said[0], done.stderr
            assert PASSWORD not in done.stderr + done.stdout
    assert "name the broker" in montavo("status").stderr


# The batch runner


def test_batch_stopped_by_sigint_finishes_the_rest_without_redoing(source, tmp_path):
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    jobs = write_jobs(tmp_path / "jobs.jsonl", short_jobs(source, 4))
    ids = [j["id"] for j in load_jobs(jobs)]
    out = tmp_path / "out"
    batch = subprocess.Popen(
        [*MONTAVO, "batch", str(jobs), "--out-root", str(out), "--jobs", "1", "--quiet"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env(),
    )  # fmt: skip

    def done_ids() -> list[str]:
        return [i for i in ids if '"state": "done"' in _read(out / i / "job.json")]

    wait_until("a first job done", done_ids, 180)
    batch.send_signal(signal.SIGINT)
    _, err = batch.communicate(timeout=60)
    assert batch.returncode == 130, err
    assert "Traceback" not in err and "Exception ignored" not in err, err
    first = done_ids()
    assert 1 <= len(first) < len(ids)
    assert not processes_touching(out)
    made = {i: (out / i / "FINAL_RECAP.mp4").stat().st_mtime_ns for i in first}

    again = montavo("batch", str(jobs), "--out-root", str(out), "--quiet", timeout=300)
    assert again.returncode == 0, again.stderr
    assert again.stderr == "", again.stderr
    assert f"{len(first)} already done" in again.stdout
    assert_results(out, ids)
    assert {i: (out / i / "FINAL_RECAP.mp4").stat().st_mtime_ns for i in first} == made


def test_batch_time_limit_stops_the_job_and_its_ffmpeg(long_source, tmp_path):
    from montavo.jobs import as_job, read_record, run_batch

    # The limit counts from the job's start: a fresh interpreter and the narration come before
    # the render, and on a loaded machine took more than 15 s. This render (200 s of result at
    # the best quality) lasts far past the limit on an idle machine, so the limit falls in it.
    limit = 30
    long = {"source": str(long_source), "speed": 0.1, "quality": "best",
            "segments": [{"start": "0", "end": "20", "voiceover": "A long one."}]}  # fmt: skip
    job = as_job(long)
    out = tmp_path / "out"
    started = time.monotonic()
    result = run_batch([long], out, jobs_at_once=1, time_limit=limit)  # as written, unparsed
    assert result["failed"] == [job["id"]]
    assert time.monotonic() - started < limit + 26
    record = read_record(out / job["id"])
    assert record["state"] == "failed" and "time limit" in record["error"]["message"]
    assert "render" in record["stages"]  # stopped while ffmpeg ran
    assert not processes_touching(out)
    assert not [p for p in (out / job["id"]).iterdir() if p.name.endswith(".part")]


def test_ctrl_c_in_a_terminal_stops_a_batch_and_all_its_children_cleanly(long_source, tmp_path):
    from montavo.jobs import read_record

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    # Slow renders (80 s and more of result): a test starved of its cores by others still
    # finds them under way when it types Ctrl-C, not just ended.
    jobs = write_jobs(tmp_path / "jobs.jsonl", long_jobs(long_source, 2, speed=0.25))
    out, tmp = tmp_path / "out", tmp_path / "tmp"
    tmp.mkdir()

    def rendering(sid: int) -> bool:
        return any("-progress" in c and str(out) in c for c in command_lines(sid))

    status, shown = ctrl_c_in_a_terminal(
        ["batch", str(jobs), "--out-root", str(out), "--jobs", "2"],
        python_env() | {"TMPDIR": str(tmp)}, rendering,
    )  # fmt: skip
    assert status == 130, shown
    assert "Traceback" not in shown and "Exception ignored" not in shown, shown
    assert "montavo: interrupted" in shown
    assert left_behind(tmp) == []  # every job's working folder removed
    records = [read_record(out / j["id"]) for j in load_jobs(jobs)]
    assert [r["state"] for r in records if r is not None] in (["interrupted"] * 2, ["interrupted"])
    assert not [p for p in out.rglob("*") if p.name.endswith(".part") or p.suffix == ".mp4"]


def _read(path: Path) -> str:
    try:
        return path.read_text()
    except OSError:
        return ""


# The queue


def test_a_killed_workers_job_is_done_by_another(broker, client, source, tmp_path):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    jobs = write_jobs(tmp_path / "jobs.jsonl", short_jobs(source, 4, **{"no-cache": True}))
    out = tmp_path / "out"
    submitted = montavo("submit", str(jobs), "--broker", broker.url)
    assert submitted.returncode == 0, submitted.stderr
    ids = submitted.stdout.split()
    workers = [start_worker(broker, out, tmp_path / f"w{k}.log") for k in range(2)]
    try:
        store = queue.Status(client)

        def rendering():
            for i in ids:
                s = store.get(i)
                if s and s.get("state") == "running" and s.get("stage") == "render":
                    return i, s
            return None

        victim, seen = wait_until("a job rendering", rendering, 180, every=0.05)
        pid = int(seen["worker"].rsplit(":", 1)[1])
        os.kill(pid, signal.SIGKILL)
        killed_at = time.monotonic()
        states = queue.wait_for(broker.url, ids, timeout=180 + queue.REQUEUE_BOUND)
        assert [s["state"] for s in states] == ["done"] * len(ids), states
        again = store.get(victim)
        assert again["worker"] != seen["worker"] and again["attempt"] == 2
        assert time.monotonic() - killed_at < 180 + queue.REQUEUE_BOUND
    finally:
        for w in workers:
            stop(w)
    assert_results(out, ids)
    wait_until("no process left writing results", lambda: not processes_touching(out), 10)
    for k in range(2):
        log = (tmp_path / f"w{k}.log").read_text()
        assert PASSWORD not in log and "Traceback" not in log, log


def test_a_worker_killed_outright_leaves_no_render_and_no_partial_file(
    broker, client, long_source, tmp_path
):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    jobs = write_jobs(tmp_path / "jobs.jsonl", long_jobs(long_source, 1))
    (job_id,) = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
    out, store = tmp_path / "out", queue.Status(client)
    first = start_worker(broker, out, tmp_path / "w1.log")
    try:

        def rendering():
            s = store.get(job_id) or {}
            writing = list((out / job_id).glob(".FINAL_RECAP.mp4.*.part"))
            return s if s.get("stage") == "render" and writing else None

        seen = wait_until("the job rendering", rendering, 180, every=0.05)
        os.kill(int(seen["worker"].rsplit(":", 1)[1]), signal.SIGKILL)
        # Its render ends with it at once, not when ffmpeg finds its reader gone.
        wait_until(
            "the killed worker's render gone", lambda: not processes_touching(out / job_id), 3
        )
    finally:
        stop(first)
    # No worker is left to take the job: the status says what happened to it.
    lost = wait_until("the job shown as lost", lambda: (store.get(job_id) or {}).get("state")
                      == "worker lost", queue.LOST_AFTER + 10)  # fmt: skip
    said = montavo("status", job_id, "--broker", broker.url)
    assert said.returncode == 1 and f"{job_id}  worker lost" in said.stdout, said.stdout
    assert lost
    second = start_worker(broker, out, tmp_path / "w2.log")
    try:
        (state,) = queue.wait_for(broker.url, [job_id], timeout=180 + queue.REQUEUE_BOUND)
    finally:
        stop(second)
    assert state["state"] == "done" and state["attempt"] == 2
    assert state["worker"] != seen["worker"]
    assert_results(out, [job_id])  # the killed try's partial file is gone too
    assert json.loads((out / job_id / "job.json").read_text())["attempt"] == 2


class FlakySpeech:
    """In front of the real speech service: answers 503 to the first ``failures`` requests."""

    def __init__(self, upstream: str, failures: int) -> None:
        self.failures = failures
        self.refused = 0
        self.keys: list[str | None] = []  # each request's Authorization header
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self._forward("GET")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if outer.refused < outer.failures:
                    outer.refused += 1
                    self.send_response(503)
                    self.send_header("Retry-After", "0")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self._forward("POST", body)

            def _forward(self, method, body=None):
                outer.keys.append(self.headers.get("Authorization"))
                headers = {"Content-Type": self.headers.get("Content-Type", "")}
                answer = requests.request(method, upstream + self.path, data=body,
                                          headers=headers, timeout=60)  # fmt: skip
                self.send_response(answer.status_code)
                self.send_header("Content-Type", answer.headers.get("Content-Type", ""))
                self.send_header("Content-Length", str(len(answer.content)))
                self.end_headers()
                self.wfile.write(answer.content)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def test_refused_input_fails_at_once_and_a_503_is_retried(broker, source, tmp_path, speech_service):
    from montavo.jobs import queue

    # One segment spoken with the client's 5 tries: two attempts of the job see only 503s.
    flaky = FlakySpeech(speech_service.origin, failures=10)
    seg = {"start": "0", "end": "2", "voiceover": "Try again."}
    bad = {"source": str(source), "segments": [seg | {"end": "30"}]}
    good = {"source": str(source), "segments": [seg], "speech-api": flaky.origin,
            "no-cache": True}  # fmt: skip
    jobs = write_jobs(tmp_path / "jobs.jsonl", [bad, good])
    out = tmp_path / "out"
    assert montavo("status", "--broker", broker.url).stdout == "no jobs\n"
    ids = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
    waited = montavo("status", "--broker", broker.url, "--wait", "--timeout", "0.5")
    assert waited.returncode == 1
    assert sorted(waited.stdout.splitlines()) == sorted(f"{i}  queued" for i in ids)
    assert "gave up waiting after 0.5 s; 2 of 2 jobs not ended" in waited.stderr
    worker = start_worker(broker, out, tmp_path / "w.log", "--allow-service", flaky.origin)
    try:
        # Redis restarted while the job waits for its next try: the try is not lost.
        with broker.client() as client:
            store = queue.Status(client)
            wait_until("the job waiting to be tried again", lambda: (store.get(ids[1]) or {}).get(
                "state") == "retrying", 120, every=0.05)  # fmt: skip
        broker.kill()
        broker.start()
        states = queue.wait_for(broker.url, ids, timeout=180)
        assert not [line for line in command_lines(worker.pid) if PASSWORD in line]
    finally:
        stop(worker)
        flaky.close()
    assert worker.returncode == 0
    failed, done = states
    assert failed["state"] == "failed" and failed["attempt"] == 1
    assert "past the end of the video" in failed["error"]["message"]
    assert failed["error"]["type"] == "InputError"
    assert done["state"] == "done" and done["attempt"] == 3
    assert flaky.refused == 10
    assert json.loads((out / ids[0] / "job.json").read_text())["state"] == "failed"
    result = out / ids[1] / "FINAL_RECAP.mp4"
    shown = montavo("status", "--broker", broker.url)
    assert shown.returncode == 1
    assert f"{ids[0]}  failed" in shown.stdout and "past the end" in shown.stdout
    (line,) = [line for line in shown.stdout.splitlines() if line.startswith(ids[1])]
    assert line.startswith(f"{ids[1]}  done  attempt 3  worker {socket.gethostname()}:")
    assert line.endswith(f"  result {result}")

    # One line for each try the worker ended, and one for its stop: no traceback, no retry of
    # the refused input.
    log = [line for line in (tmp_path / "w.log").read_text().splitlines()
           if line.startswith("montavo worker:") or " job " in line]  # fmt: skip
    assert "Traceback" not in (tmp_path / "w.log").read_text()
    assert len(log) == 6, log
    assert log[0].startswith("montavo worker: 1 process(es) taking jobs")
    (refused,) = [line for line in log if f"job {ids[0]} " in line]
    assert "failed after" in refused and "InputError: segment 1: " in refused, refused
    *retried, made = [line for line in log if f"job {ids[1]} " in line]
    assert [("to be tried again" in r, "SpeechError" in r) for r in retried] == [(True, True)] * 2
    assert "done after" in made and made.endswith(str(result))
    assert log[-1] == "montavo worker: stopped (idle)"


def test_a_redis_restart_between_submit_and_work_loses_no_job(broker, source, tmp_path):
    from montavo.jobs import queue

    jobs = write_jobs(tmp_path / "jobs.jsonl", short_jobs(source, 3))
    ids = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
    assert len(ids) == 3
    broker.kill()
    broker.start()
    out = tmp_path / "out"
    worker = start_worker(broker, out, tmp_path / "w.log", "--processes", "2")
    try:
        states = queue.wait_for(broker.url, ids, timeout=240)
    finally:
        stop(worker)
    assert [s["state"] for s in states] == ["done"] * 3
    assert_results(out, ids)


def test_redis_killed_mid_render_loses_no_job_and_the_render_goes_on(broker, source, tmp_path):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    jobs = write_jobs(tmp_path / "jobs.jsonl", short_jobs(source, 3, speed=0.5))
    ids = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
    out = tmp_path / "out"
    worker = start_worker(broker, out, tmp_path / "w.log")
    try:
        store = queue.Status(broker.client())

        def rendering():
            for i in ids:
                s = store.get(i) or {}
                if s.get("stage") == "render" and (s.get("fraction") or 0) > 0:
                    return i
            return None

        victim = wait_until("a job rendering", rendering, 180, every=0.05)
        store.client.close()
        # Someone waiting on the jobs meanwhile waits through the outage too.
        waiter = subprocess.Popen([*MONTAVO, "status", "--wait", "--timeout", "240"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=python_env() | {"MONTAVO_BROKER": broker.url})  # fmt: skip
        try:
            # Its first lines are out: it has reached the broker once.
            assert select.select([waiter.stdout], [], [], 60)[0], "the waiter said nothing"
            broker.kill()
            time.sleep(3 * queue.BEAT_S)  # beats and progress writes fail meanwhile
            broker.start()
            out_text, err_text = waiter.communicate(timeout=300)
        finally:
            if waiter.poll() is None:
                waiter.kill()
                waiter.communicate()
        assert waiter.returncode == 0, out_text + err_text
        states = queue.status(broker.url, ids)
    finally:
        stop(worker)
    assert [s["state"] for s in states] == ["done"] * 3, states
    # The render went on through the outage: its job was made once.
    assert next(s for s in states if s["id"] == victim)["attempt"] == 1
    assert_results(out, ids)
    log = (tmp_path / "w.log").read_text()
    assert "Traceback" not in log and PASSWORD not in log, log
    # Dramatiq's warnings name a message by its job, not by the whole job's text.
    assert "voiceover" not in log, log


def test_cancel_requeue_and_forget(broker, long_source, source, tmp_path):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    slow, waiting = long_jobs(long_source, 1, speed=0.25)[0], short_jobs(source, 1)[0]
    ids = montavo("submit", str(write_jobs(tmp_path / "jobs.jsonl", [slow, waiting])),
                  "--broker", broker.url).stdout.split()  # fmt: skip
    out, store = tmp_path / "out", queue.Status(broker.client())
    worker = start_worker(broker, out, tmp_path / "w.log")
    try:
        wait_until("the slow job rendering", lambda: (store.get(ids[0]) or {}).get("stage")
                   == "render" and processes_touching(out / ids[0]), 180, every=0.05)  # fmt: skip
        said = montavo("cancel", *ids, "--broker", broker.url)
        assert said.returncode == 0, said.stdout + said.stderr
        assert said.stdout.splitlines() == [f"{ids[0]}  cancelled", f"{ids[1]}  cancelled"]
        # Its ffmpeg is stopped and its partial files are gone.
        wait_until("the render stopped", lambda: not processes_touching(out / ids[0]), 10)
        assert not list((out / ids[0]).glob(".*.part"))
        assert [s["state"] for s in queue.status(broker.url, ids)] == ["cancelled"] * 2
        # The waiting job was never made, though its message was on the queue.
        time.sleep(2)
        assert not (out / ids[1] / "FINAL_RECAP.mp4").exists()
        said = montavo("requeue", ids[1], ids[0], "--broker", broker.url)
        assert said.stdout.splitlines() == [f"{ids[1]}  requeued", f"{ids[0]}  requeued"]
        (state,) = queue.wait_for(broker.url, [ids[1]], timeout=180)
        assert state["state"] == "done" and state["attempt"] == 1
        said = montavo("requeue", ids[1], "--broker", broker.url)
        assert said.returncode == 1 and "it is done" in said.stdout
        said = montavo("forget", ids[0], "--broker", broker.url)
        assert "it is running on" in said.stdout and said.returncode == 1
    finally:
        stop(worker)
    said = montavo("forget", *ids, "unknown-id", "--broker", broker.url)
    assert said.stdout.splitlines()[:2] == [f"{ids[0]}  forgotten", f"{ids[1]}  forgotten"]
    assert said.stdout.splitlines()[2] == "unknown-id  unknown job" and said.returncode == 1
    assert queue.status(broker.url) == []


def test_a_job_stopped_on_its_last_try_is_failed_not_left_queued(broker, monkeypatch):
    """A stopped job goes back on the queue until its tries are spent; then it has failed,
    or a resubmitted job is skipped as already queued and never runs."""
    from montavo.jobs import queue

    def stopped(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(queue, "run_isolated", stopped)
    b = queue.broker(broker.url)
    reporter = queue.Reporter(b, "test:1")
    monkeypatch.setitem(queue._worker, "reporter", reporter)
    monkeypatch.setitem(queue._worker, "out_root", "/nonexistent")
    monkeypatch.setitem(queue._worker, "time_limit", None)
    monkeypatch.setitem(queue._worker, "trust", None)
    tickets = {}
    try:
        for retries, state in [(0, "queued"), (queue.MAX_RETRIES, "failed")]:
            job = {"id": f"j{retries}", "source": "a.mp4", "segments": []}
            queue._send(b, job, **queue._FRESH | {"retries": retries})
            ticket = tickets[job["id"]] = reporter.store.raw(job["id"])["ticket"]
            if state == "failed":
                with pytest.raises(queue.JobFailed):
                    queue._job_actor(job, ticket)
            else:
                queue._job_actor(job, ticket)
            reporter.flush()
            assert reporter.store.raw(job["id"])["state"] == state
        # Back on the queue means due at once: a sweep (this one, or the reporter's own) has
        # sent it again with a new ticket, and the job that failed stays as it is.
        queue.sweep(b)
        again = reporter.store.raw("j0")
        assert again["ticket"] != tickets["j0"] and again["due"] is None
        assert reporter.store.raw("j3")["ticket"] == tickets["j3"]
    finally:
        reporter.close()
        b.close()


@pytest.mark.parametrize("namespace", ["dramatiq", "elsewhere"])
def test_a_job_the_queue_gave_up_is_failed_and_a_stale_message_makes_nothing(
    broker, client, monkeypatch, namespace
):
    from montavo.jobs import queue

    # Every key the queue reads must be under the broker's namespace, whatever it is.
    made = queue.broker

    def namespaced(url):
        b = made(url)
        b.namespace = namespace
        return b

    monkeypatch.setattr(queue, "broker", namespaced)
    b = queue.broker(broker.url)
    try:
        job = {"id": "given-up", "source": "a.mp4", "segments": []}
        queue._send(b, job, **queue._FRESH)
        # As Dramatiq gives a message up: moved to its dead-letter queue, the record untouched.
        q = f"{namespace}:montavo"
        mid = client.lpop(q)
        client.zadd(f"{q}.XQ", {mid: 0})
        client.hset(f"{q}.XQ.msgs", mid, client.hget(f"{q}.msgs", mid))
        (state,) = queue.status(broker.url, ["given-up"])
        assert state["state"] == "failed" and state["error"]["message"]
        # Sent again, the job has a new ticket: the old message, taken late, makes nothing.
        assert queue.requeue(broker.url, ["given-up"]) == {"given-up": "requeued"}
        reporter = queue.Reporter(b, "test:2")
        try:
            with pytest.MonkeyPatch.context() as mp:
                mp.setitem(queue._worker, "reporter", reporter)
                mp.setattr(queue, "run_isolated", lambda *a, **k: pytest.fail("made twice"))
                queue._job_actor(job, "an-old-ticket")
        finally:
            reporter.close()
        assert queue.status(broker.url, ["given-up"])[0]["state"] == "queued"
    finally:
        b.close()


def test_ctrl_c_in_a_terminal_stops_a_worker_and_its_job_goes_back(broker, long_source, tmp_path):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    # A slow render, as in the batch's case: still under way when Ctrl-C is typed.
    jobs = write_jobs(tmp_path / "jobs.jsonl", long_jobs(long_source, 1, speed=0.25))
    (job_id,) = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
    out, tmp = tmp_path / "out", tmp_path / "tmp"
    tmp.mkdir()
    store = queue.Status(broker.client())

    def rendering(sid: int) -> bool:
        return (store.get(job_id) or {}).get("stage") == "render"

    status, shown = ctrl_c_in_a_terminal(
        ["worker", "--broker", broker.url, "--out-root", str(out), "--processes", "2",
         "--media-root", "/"],
        python_env() | {"TMPDIR": str(tmp)}, rendering,
    )  # fmt: skip
    assert status == 0, shown
    assert "Traceback" not in shown and "Exception ignored" not in shown, shown
    assert f"job {job_id} stopped after" in shown
    assert shown.rstrip().endswith(f"montavo worker: stopped; job {job_id} went back on the queue")
    assert store.get(job_id)["state"] == "queued"
    assert left_behind(tmp) == []
    assert not [p for p in out.rglob("*") if p.name.endswith(".part") or p.suffix == ".mp4"]


@pytest.mark.parametrize(
    ("record", "line"),
    [
        ({"state": "running", "stage": "render", "fraction": 0.25, "seconds_left": 12.4,
          "attempt": 1, "worker": "h:1"}, "j  running  render 25%, 12 s left  attempt 1  worker h:1"),
        # Stopped and queued again: the stage, time left and worker were the last try's.
        ({"state": "queued", "stage": "render", "fraction": 0.25, "seconds_left": 12.4,
          "attempt": 1, "worker": "h:1"}, "j  queued  attempt 1"),
        ({"state": "done", "stage": "done", "fraction": 1.0, "seconds_left": 0.0, "attempt": 2,
          "worker": "h:2", "result": "/r/j/FINAL_RECAP.mp4"},
         "j  done  attempt 2  worker h:2  result /r/j/FINAL_RECAP.mp4"),
    ],
)  # fmt: skip
def test_a_status_line_shows_only_what_is_current(record, line):
    from montavo.jobs.cli import _line

    assert _line({"id": "j"} | record) == line


def test_the_queue_calls_leave_no_connection_to_the_broker(broker, client, tmp_path):
    """A broker holds itself in a cycle: a connection it leaves open stays open until the
    collector happens to run, and then warns in whichever test is running."""
    from montavo.jobs import queue
    from montavo.studio.jobs import QueueJobs

    def studio():
        jobs = QueueJobs(broker.url, tmp_path)
        jobs.all()
        jobs.close()

    job = {"source": "a.mp4", "segments": [{"start": "0", "end": "1", "voiceover": "Hi."}]}
    gc.collect()
    gc.disable()
    try:
        queue.submit([job], broker.url)
        queue.status(broker.url)
        queue.wait_for(broker.url, timeout=0)
        studio()
        wait_until("only the test's own connection", lambda: len(client.client_list()) == 1, 5)
    finally:
        gc.enable()


# Results in object storage (a real S3-compatible server on 127.0.0.1)


def stored(s3, prefix: str) -> dict[str, int]:
    pages = s3.client.get_paginator("list_objects_v2").paginate(Bucket=s3.bucket, Prefix=prefix)
    return {o["Key"][len(prefix) :]: o["Size"] for p in pages for o in p.get("Contents", ())}


def assert_stored(s3, tmp_path: Path, ids: list[str]) -> None:
    """Every job has its record and a whole vertical video under recaps/<id>/."""
    for i in ids:
        files = stored(s3, f"recaps/{i}/")
        body = s3.client.get_object(Bucket=s3.bucket, Key=f"recaps/{i}/job.json")["Body"]
        with body:
            record = json.loads(body.read())
        assert record["state"] == "done" and record["bytes"] == {
            n: size for n, size in files.items() if n != "job.json"}  # fmt: skip
        assert record["result"] == f"s3://{s3.bucket}/recaps/{i}/FINAL_RECAP.mp4"
        video = tmp_path / f"{i}.mp4"
        s3.client.download_file(s3.bucket, f"recaps/{i}/FINAL_RECAP.mp4", str(video))
        stream = probe(video)["streams"]["video"]
        assert (stream["width"], stream["height"]) == (1080, 1920)


def test_two_workers_write_whole_results_to_object_storage(broker, source, s3, tmp_path):
    from montavo.jobs import queue, scratch

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    s3.client.upload_file(str(source), s3.bucket, "media/source.mp4")
    jobs = short_jobs(source, 2)
    jobs[1]["source"] = f"s3://{s3.bucket}/media/source.mp4"  # a source in the store too
    ids = montavo("submit", str(write_jobs(tmp_path / "jobs.jsonl", jobs)),
                  "--broker", broker.url).stdout.split()  # fmt: skip
    root = f"s3://{s3.bucket}/recaps"
    workers = [start_worker(broker, root, tmp_path / f"w{k}.log", "--bucket", s3.bucket)
               for k in range(2)]  # fmt: skip
    try:
        states = queue.wait_for(broker.url, ids, timeout=240)
        said = montavo("status", *ids, "--broker", broker.url)
    finally:
        for w in workers:
            stop(w)
    assert [s["state"] for s in states] == ["done"] * 2, states
    for i in ids:
        assert f"result s3://{s3.bucket}/recaps/{i}/FINAL_RECAP.mp4" in said.stdout
    assert_stored(s3, tmp_path, ids)
    # Each staged job is removed once published.
    assert not [p for p in (scratch.private() / "staging").glob("*") if p.name in ids]
    for k in range(2):
        log = (tmp_path / f"w{k}.log").read_text()
        assert "Traceback" not in log and SECRET not in log, log


def test_a_worker_killed_during_its_upload_leaves_nothing_under_the_final_key(
    broker, source, s3, tmp_path
):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    jobs = write_jobs(tmp_path / "jobs.jsonl", short_jobs(source, 1, quality="best"))
    (job_id,) = montavo("submit", str(jobs), "--broker", broker.url).stdout.split()
    root, store = f"s3://{s3.bucket}/recaps", queue.Status(broker.client())
    # The first worker's uplink is slow, so it is killed with its video on the way.
    relay = SlowRelay(int(s3.endpoint.rsplit(":", 1)[1]), rate=256 << 10)
    first = start_worker(broker, root, tmp_path / "w1.log",
                         env={"MONTAVO_S3_ENDPOINT": relay.origin})  # fmt: skip
    try:
        seen = wait_until("the video on its way", lambda: (s := store.get(job_id) or {}).get(
            "stage") == "publish" and relay.sent > 256 << 10 and s, 180, every=0.02)  # fmt: skip
        os.kill(int(seen["worker"].rsplit(":", 1)[1]), signal.SIGKILL)
        first.wait(30)
    finally:
        stop(first)
        relay.close()
    assert "FINAL_RECAP.mp4" not in stored(s3, f"recaps/{job_id}/")
    assert "job.json" not in stored(s3, f"recaps/{job_id}/")
    second = start_worker(broker, root, tmp_path / "w2.log")
    try:
        (state,) = queue.wait_for(broker.url, [job_id], timeout=180 + queue.REQUEUE_BOUND)
    finally:
        stop(second)
    assert state["state"] == "done" and state["attempt"] == 2
    assert_stored(s3, tmp_path, [job_id])
