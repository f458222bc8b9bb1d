"""Operations: what a worker leaves on its machine (nothing a dead process made outlives a
worker started after it, nor any lock), and the README's recipe run as written, by a user of
its own."""

from __future__ import annotations

import fcntl
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

import pytest
import test_jobs
from test_jobs import left_behind, long_jobs, montavo, start_worker, stop, wait_until, write_jobs

from conftest import PRELOAD, need_programs
from s3server import KEY, REGION, SECRET

README = Path(__file__).parent.parent / "README.md"
REPO = Path(__file__).parent.parent
# The queue tests' own redis-server and source.
redis_server, broker = test_jobs.redis_server, test_jobs.broker
source, long_source = test_jobs.source, test_jobs.long_source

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


@pytest.mark.parametrize("planted", ["link", "another user's", "open to others"])
def test_a_private_folder_planted_by_another_is_refused_and_left_alone(broker, tmp_path, planted):
    if planted == "another user's" and os.geteuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    private, elsewhere = tmp_path / f"montavo-{os.geteuid()}", tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    if planted == "link":
        private.symlink_to(elsewhere)
    else:
        private.mkdir(mode=0o700)
        if planted == "another user's":
            os.chown(private, 65534, 65534)
        else:
            private.chmod(0o755)
    env = {"TMPDIR": str(tmp_path)}
    for command in (["clean"], ["worker", "--out-root", str(tmp_path / "out")]):
        said = montavo(*command, "--broker", broker.url, env=env, timeout=30)
        assert said.returncode == 1, said
        assert f"the private folder {private} " in said.stderr and "Traceback" not in said.stderr
    assert not list(elsewhere.iterdir())  # nothing made through the link
    if planted != "link":
        assert not list(private.iterdir())


def _recipe_block(after: str, kind: str = "sh") -> str:
    """The first ``kind`` block of the team recipe that follows the text ``after``."""
    section = README.read_text().split("#### Running it for a team", 1)[1].split("\n## ", 1)[0]
    return re.search(rf"```{kind}\n(.*?)```", section.split(after, 1)[1], re.S)[1]


def _can(user: str, *command: str) -> bool:
    return subprocess.run(["runuser", "-u", user, "--", *command], capture_output=True,
                          timeout=30).returncode == 0  # fmt: skip


def _hidden_from(user: str, path: Path) -> Path | None:
    """The outermost folder above ``path`` that ``user`` cannot pass through, if any."""
    for folder in reversed(path.parents):
        if not _can(user, "test", "-x", str(folder)):
            return folder
    return None


def test_the_recipe_runs_a_worker_as_its_own_user_beside_the_queue(broker, s3, source, tmp_path):
    """The queue machine's and a worker machine's commands on one machine, with this test's
    folders in place of /etc and /var/lib, then the worker unit's command as its user, with the
    unit's environment and umask, and a /var/tmp of its own as PrivateTmp gives it."""
    if os.geteuid() != 0:
        pytest.skip("the recipe makes a user and gives it files: it runs as root")
    missing = [t for t in ("useradd", "userdel", "runuser", "setpriv", "unshare", "mount")
               if shutil.which(t) is None]  # fmt: skip
    if missing:
        pytest.skip(f"missing {', '.join(missing)}")
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode:
        pytest.skip("no mount namespace here (the worker's interpreter is shown to its user so)")
    need_programs("ffmpeg", "ffprobe", "espeak-ng", "openssl")
    user = f"mtv{uuid.uuid4().hex[:8]}"
    base = Path(tempfile.mkdtemp(prefix="recipe-", dir="/tmp"))
    base.chmod(0o755)  # the machine's own /etc, /var/lib: open to every user
    etc, home, var_tmp = base / "etc", base / "home", base / "var-tmp"
    var_tmp.mkdir(mode=0o1777)
    var_tmp.chmod(0o1777)
    places = {"/etc/montavo": etc, "/var/lib/montavo-redis": base / "redis",
              "/var/lib/montavo": home}  # fmt: skip

    def here(block: str) -> str:
        lines = [ln for ln in block.splitlines()
                 if not ln.startswith(("apt-get", "systemctl", "git clone", "MONTAVO_USER="))]  # fmt: skip
        text = re.sub(r"(?<![\w/=-])montavo(?![\w/.-])", user, "\n".join(lines) + "\n")
        for where, instead in places.items():
            text = text.replace(where, str(instead))
        return text

    worker = None
    try:
        for block in ("On the queue machine", "Then the user, montavo and its settings"):
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", here(_recipe_block(block))],
                                  capture_output=True, text=True, timeout=60)  # fmt: skip
            assert done.returncode == 0, done.stderr
        # Redis reads its configuration, the worker its settings, and no one else any of them.
        assert (etc.stat().st_mode & 0o777) == 0o755
        assert _can("redis", "cat", str(etc / "redis.conf"))
        assert _can(user, "cat", str(etc / "broker"), str(etc / "worker.env"))
        for name in ("redis.conf", "broker", "worker.env"):
            assert not _can("nobody", "cat", str(etc / name)), name
        # The set-up refuses an interpreter its user cannot run, and says what to do.
        python = Path(sys._base_executable).resolve()
        if not _can(user, str(python), "-c", "pass") and not any(
            Path(p).exists() for p in ("/opt/python3.13/bin/python3.13", "/usr/bin/python3.13",
                                       "/usr/local/bin/python3.13")):  # fmt: skip
            setup = subprocess.run(["bash", str(REPO / "scripts/bootstrap.sh")], timeout=120,
                                   capture_output=True, text=True, env=dict(
                                       os.environ, MONTAVO_USER=user, VENV=str(base / "venv"),
                                       PYTHON=str(python)))  # fmt: skip
            assert setup.returncode == 1, setup.stdout + setup.stderr
            assert f"no Python 3.13 found that user {user} can run" in setup.stderr
            assert "/opt/python3.13" in setup.stderr and not (base / "venv").exists()
        # The settings, for this test's broker and store.
        (etc / "broker").write_text(broker.url + "\n")  # its mode and group are kept
        (etc / "worker.env").write_text(
            f"AWS_ACCESS_KEY_ID={KEY}\nAWS_SECRET_ACCESS_KEY={SECRET}\n"
            f"AWS_DEFAULT_REGION={REGION}\nMONTAVO_S3_ENDPOINT={s3.endpoint}\n"
        )
        unit = _recipe_block("/etc/systemd/system/montavo-worker.service", "ini")
        assert "PrivateTmp=yes" in unit
        umask = re.search(r"^UMask=(\d+)$", unit, re.M)[1]
        environment = dict(re.findall(r"^Environment=(\w+)=(.*)$", unit, re.M))
        environment |= dict(re.findall(r"^(\w+)=(.*)$", (etc / "worker.env").read_text(), re.M))
        command = shlex.split(re.search(r"^ExecStart=(.*)$", unit, re.M)[1])
        command[0] = command[0].replace("/opt/montavo", str(REPO))
        for flag, value in (("--broker-file", str(etc / "broker")), ("--processes", "1"),
                            ("--out-root", f"s3://{s3.bucket}/shorts"),
                            ("--bucket", s3.bucket)):  # fmt: skip
            command[command.index(flag) + 1] = value
        for flag in ("--speech-api", "--speech-protocol"):  # the bundled voice, not a service
            at = command.index(flag)
            del command[at : at + 2]
        # Its interpreter where its user can run it, as /opt/python3.13 would be: a folder above
        # it that the user cannot pass through is an open one in this worker's namespace.
        shown = []
        for needed in (Path(sys.base_prefix).resolve(), REPO.resolve()):
            hidden = _hidden_from(user, needed)
            if hidden is not None:
                keep = base / f"keep{len(shown)}"
                keep.mkdir()
                shown.append(f'mount --bind "{needed}" "{keep}"')
                shown.append(f'mountpoint -q "{hidden}" || mount -t tmpfs -o mode=755 t "{hidden}"')
                shown.append(f'mkdir -p "{needed}" && mount --bind "{keep}" "{needed}"')
        script = "\n".join(["set -e", *shown, f'mount --bind "{var_tmp}" /var/tmp',
                            f'exec setpriv --reuid={user} --regid={user} --init-groups '
                            f"--reset-env sh -c 'umask {umask}; exec env \"$@\"' sh \"$@\""])  # fmt: skip
        args = [f"{k}={v}" for k, v in environment.items()] + command
        s3.client.upload_file(str(source), s3.bucket, "media/source.mp4")
        job = {"source": f"s3://{s3.bucket}/media/source.mp4", "quality": "fast",
               "segments": [{"start": "0", "end": "3", "voiceover": "Made by its own user."}]}  # fmt: skip
        (job_id,) = montavo("submit", str(write_jobs(tmp_path / "jobs.jsonl", [job])),
                            "--broker", broker.url).stdout.split()  # fmt: skip
        with open(tmp_path / "worker.log", "wb") as log:
            worker = subprocess.Popen(["unshare", "-m", "--", "sh", "-c", script, "sh", *args],
                                      stdout=log, stderr=subprocess.STDOUT)  # fmt: skip
        uid = int(subprocess.run(["id", "-u", user], capture_output=True, text=True).stdout)
        private = var_tmp / f"montavo-{uid}"
        working = wait_until("the job's working folder", lambda: next(
            private.glob("work/*/montavo-work-*"), None), 120, every=0.05)  # fmt: skip
        for folder in (private, working.parent, working):
            st = folder.stat()
            assert (st.st_uid, st.st_mode & 0o777) == (uid, 0o700), folder
        from montavo.jobs import queue

        (state,) = queue.wait_for(broker.url, [job_id], timeout=180)
        stop(worker)
        said = (tmp_path / "worker.log").read_text()
        assert state["state"] == "done", said
        assert f"job {job_id} done after" in said and "Traceback" not in said, said
        assert s3.client.head_object(Bucket=s3.bucket, Key=f"shorts/{job_id}/FINAL_RECAP.mp4")
        assert left_behind(var_tmp, uid) == []
    finally:
        if worker is not None:
            stop(worker)
        subprocess.run(["userdel", user], capture_output=True, timeout=30)
        shutil.rmtree(base, ignore_errors=True)


def test_status_as_json_lines_and_into_a_closed_pipe(broker, tmp_path):
    records = {
        "a-done": {"state": "done", "attempt": 2, "worker": "h:1", "stage": "done",
                   "fraction": 1.0, "result": "s3://b/p/a-done/FINAL_RECAP.mp4", "error": None,
                   "queue": "urgent"},
        "b-failed": {"state": "failed", "attempt": 1, "worker": "h:2", "stage": "render",
                     "fraction": 0.5, "error": {"type": "RenderError", "message": "broke"}},
        "c-queued": {"state": "queued", "attempt": 0, "stage": None, "fraction": 0.0},
    }  # fmt: skip
    # Enough jobs that their lines outgrow the pipe's buffer before its reader goes.
    many = {f"z-{n:05d}": records["c-queued"] for n in range(3000)}
    with broker.client() as client:
        pipe = client.pipeline()
        for i, record in (records | many).items():
            pipe.hset(f"montavo:job:{i}", mapping={k: json.dumps(v) for k, v in record.items()})
            pipe.sadd("montavo:jobs", i)
        pipe.execute()
    said = montavo("status", *records, "--json", "--broker", broker.url)
    assert said.returncode == 1, said.stderr  # not all done
    shown = [json.loads(line) for line in said.stdout.splitlines()]
    assert shown == [
        {"id": "a-done", "state": "done", "attempt": 2, "worker": "h:1", "stage": "done",
         "progress": 1.0, "seconds_left": None, "result": "s3://b/p/a-done/FINAL_RECAP.mp4",
         "error": None, "upload": None, "queue": "urgent"},
        {"id": "b-failed", "state": "failed", "attempt": 1, "worker": "h:2", "stage": "render",
         "progress": 0.65, "seconds_left": None, "result": None,
         "error": {"type": "RenderError", "message": "broke"}, "upload": None, "queue": None},
        {"id": "c-queued", "state": "queued", "attempt": 0, "worker": None, "stage": None,
         "progress": 0.0, "seconds_left": None, "result": None, "error": None, "upload": None,
         "queue": None},
    ]  # fmt: skip
    for extra in ([], ["--json"]):
        head = subprocess.run(
            ["bash", "-c", 'set -o pipefail; "$@" | head -1', "sh", *test_jobs.MONTAVO, "status",
             *extra],
            capture_output=True, text=True, timeout=60,
            env=test_jobs.python_env() | {"MONTAVO_BROKER": broker.url},
        )  # fmt: skip
        assert head.returncode == 0 and head.stderr == "", head.stderr
        assert head.stdout.startswith(("a-done  done", '{"id": "a-done"')), head.stdout
