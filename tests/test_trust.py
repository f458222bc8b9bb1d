"""What a job may make its worker reach: jobs asking past the worker's settings fail for good, in
one line, and nothing they name is ever contacted; a key goes only to its own service."""

from __future__ import annotations

import http.server
import json
import socket
import threading
from pathlib import Path

import pytest
import requests
import test_jobs
from test_jobs import FlakySpeech, montavo, start_worker, stop, write_jobs

from conftest import make_video, need_programs

# The queue's fixtures, as the queue's own tests make them.
redis_server, broker = test_jobs.redis_server, test_jobs.broker

KEY = "sk-worker-key-never-sent-elsewhere"


class Listener:
    """A TCP listener on 127.0.0.1 that counts whoever connects and answers nothing."""

    def __init__(self) -> None:
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.heard: list[bytes] = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except TimeoutError:
                continue
            with conn:
                conn.settimeout(1)
                try:
                    self.heard.append(conn.recv(4096))
                except OSError:
                    self.heard.append(b"")

    def close(self) -> None:
        self.done.set()
        self.thread.join(5)
        self.sock.close()


@pytest.fixture
def listener():
    ear = Listener()
    yield ear
    ear.close()


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("media-root")
    make_video(folder / "clip.mp4", seconds=4)
    return folder


def test_jobs_past_the_workers_settings_fail_for_good_and_reach_nothing(
    broker, media, listener, speech_service, tmp_path
):
    from montavo.jobs import queue

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    outside = make_video(tmp_path / "elsewhere.mp4", seconds=4)
    (tmp_path / "segments.json").write_text(json.dumps([{"start": "0", "end": "2",
                                                         "voiceover": "Outside."}]))  # fmt: skip
    own = FlakySpeech(speech_service.origin, failures=0)  # the worker's own, recording keys
    seg = [{"start": "0", "end": "2", "voiceover": "Hello there."}]
    clip = str(media / "clip.mp4")
    hostile = {
        "another speech service, the key set": (
            {"speech-api": listener.origin, "speech-protocol": "openai"},
            f"may not use the speech service at {listener.origin}"),
        "another download service": (
            {"source": f"{listener.origin}/v.mp4", "download-api": listener.origin},
            f"may not use the download service at {listener.origin}"),
        "a bucket not allowed": ({"source": "s3://other-bucket/film.mp4"},
                                 "may not read the bucket 'other-bucket'"),
        "a loopback URL": ({"source": f"{listener.origin}/film.mp4"},
                           "leads to a loopback, private or link-local address"),
        "a named loopback URL": ({"source": f"http://localhost:{listener.port}/film.mp4"},
                                 "leads to a loopback, private or link-local address"),
        "a file outside the media root": ({"source": str(outside)},
                                          "the video lies outside this worker's media folder"),
        "a link out of the media root": ({"source": str(media / "link.mp4")},
                                         "the video lies outside this worker's media folder"),
        "music outside the media root": ({"music": str(outside)},
                                         "the music file lies outside this worker's media"),
        "segments outside the media root": ({"segments": str(tmp_path / "segments.json")},
                                            "the segments file lies outside this worker's"),
        "a cache folder of the job's": ({"cache-dir": str(tmp_path / "cache")},
                                        "the cache folder lies outside this worker's media"),
    }  # fmt: skip
    (media / "link.mp4").symlink_to(outside)
    jobs = [{"source": clip, "segments": seg, "id": f"hostile-{n}"} | change
            for n, (change, _) in enumerate(hostile.values())]  # fmt: skip
    jobs.append({"source": clip, "segments": seg, "id": "fair", "no-cache": True})
    ids = montavo("submit", str(write_jobs(tmp_path / "jobs.jsonl", jobs)),
                  env={"MONTAVO_BROKER": broker.url}).stdout.split()  # fmt: skip
    assert len(ids) == len(jobs)
    worker = start_worker(
        broker, tmp_path / "out", tmp_path / "w.log", "--media-root", str(media),
        "--web-sources", "public", "--speech-api", own.origin, "--speech-protocol", "openai",
        env={"MONTAVO_SPEECH_KEY": KEY},
    )  # fmt: skip
    try:
        states = {s["id"]: s for s in queue.wait_for(broker.url, ids, timeout=180)}
    finally:
        stop(worker)
        own.close()
    log = (tmp_path / "w.log").read_text()
    for n, (what, (_, said)) in enumerate(hostile.items()):
        state = states[f"hostile-{n}"]
        assert state["state"] == "failed", (what, state)
        assert said in state["error"]["message"], (what, state["error"])
        assert state["error"]["transient"] is False and state["attempt"] == 1, what
    assert states["fair"]["state"] == "done", states["fair"]
    assert listener.heard == []  # no job reached it, not even to connect
    assert own.keys and set(own.keys) == {f"Bearer {KEY}"}  # the key went to its own service
    assert KEY not in log


@pytest.mark.parametrize(
    "args, said",
    [
        (["--media-root", "/no/such/folder"], "the media root is not a folder"),
        (["--allow-service", "ftp://x"], "must be an origin"),
        (["--speech-api", "nope"], "must be an origin"),
    ],
)
def test_worker_settings_refused_at_start(broker, tmp_path, args, said):
    done = montavo("worker", "--out-root", str(tmp_path), *args,
                   env={"MONTAVO_BROKER": broker.url})  # fmt: skip
    assert done.returncode == 2 and said in done.stderr, done.stderr


def test_submit_refuses_what_recap_would_before_the_queue(broker, tmp_path):
    from montavo.jobs import queue

    base = {"source": "/srv/media/film.mp4"}  # on the workers' disk: not looked at here
    cases = [
        ({"segments": [{"start": "5", "end": "2", "voiceover": "Backwards."}]},
         "line 1: segment 1:"),
        ({"segments": [{"start": "0", "end": "2", "voiceover": "x" * 5_000_000}]},
         "line 1: segment 1: the narration is 5000000 characters long"),
        ({"segments": [{"start": "0", "end": "2", "voiceover": "Fine.", "caption": "x" * 100_001}]},
         "line 1: segment 1: the caption is 100001 characters long"),
        ({"segments": [{"start": "0", "end": "2", "voiceover": "Fine."}], "speed": 50},
         "the speed must be from 0.1 to 10"),
    ]  # fmt: skip
    for change, said in cases:
        jobs = write_jobs(tmp_path / "jobs.jsonl", [base | change])
        done = montavo("submit", str(jobs), env={"MONTAVO_BROKER": broker.url})
        assert done.returncode == 2 and said in done.stderr, (change.keys(), done.stderr)
    assert queue.status(broker.url) == []  # nothing reached the queue


def test_a_password_on_the_command_line_is_warned_of(broker, tmp_path):
    said = montavo("status", "--broker", broker.url)
    assert "can read from the process list (ps)" in said.stderr
    assert broker.url.split("@")[0].split(":")[-1] not in said.stderr  # the password itself
    quiet = montavo("status", env={"MONTAVO_BROKER": broker.url})
    assert "warning" not in quiet.stderr


class _Redirect(http.server.BaseHTTPRequestHandler):
    target = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", self.target)
        self.send_header("Content-Length", "0")
        self.end_headers()


def test_a_public_fetch_follows_no_redirect_to_a_private_address(monkeypatch, listener, tmp_path):
    from montavo import reach
    from montavo.engine.fetch import _fetch_http
    from montavo.engine.report import Reporter

    # 127.0.0.2 stands for a public host here; its redirect leads to the listener's loopback.
    real = reach.is_public_address
    monkeypatch.setattr(reach, "is_public_address", lambda a: a == "127.0.0.2" or real(a))
    handler = type("H", (_Redirect,), {"target": f"{listener.origin}/film.mp4"})
    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with pytest.raises(reach.PrivateTarget):
            _fetch_http(f"http://127.0.0.2:{server.server_address[1]}/", tmp_path, Reporter(None),
                        public_only=True)  # fmt: skip
    finally:
        server.shutdown()
        server.server_close()
    assert listener.heard == []


def test_the_studios_own_jobs_reach_no_private_address(media, listener, tmp_path):
    from test_jobs import wait_until
    from test_studio import post

    from montavo.studio import Studio

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    seg = [{"start": "0", "end": "1", "voiceover": "Pasted."}]
    with Studio(media, tmp_path / "out", port=0, jobs_at_once=1) as studio:
        answer = post(studio, "/api/jobs", {"source": f"{listener.origin}/film.mp4",
                                            "segments": seg})  # fmt: skip
        assert answer.status_code == 202, answer.text
        url = f"{studio.origin}/api/jobs/{answer.json()['id']}"
        state = wait_until("the job to end", lambda: (s := requests.get(url, timeout=5).json())
                           ["state"] in ("done", "failed") and s, 60)  # fmt: skip
    assert state["state"] == "failed" and "loopback" in state["error"]["message"], state
    assert listener.heard == []
    with Studio(media, tmp_path / "out", port=0, web_sources="off") as closed:
        refused = post(closed, "/api/jobs", {"source": "https://example.com/v.mp4",
                                             "segments": seg})  # fmt: skip
    assert refused.status_code == 400 and "media folder only" in refused.text
