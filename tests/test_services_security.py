"""The stand-in services as an attacker or a careless user meets them on 127.0.0.1: what a run's
services take, links swapped under the download service, files that make ffmpeg read others,
where the service fetches from, what it keeps, and requests that are not what they should be.
Every loop here is bounded in count and in time."""

import http.server
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from contextlib import contextmanager
from types import SimpleNamespace

import pytest
import requests

from conftest import MONTAVO, RawPeer, make_video, need_programs, python_env
from montavo import cli
from montavo.services import download as dl
from montavo.services.download import DownloadService
from montavo.services.speech import SpeechService


@pytest.fixture(autouse=True)
def _programs():
    need_programs("ffmpeg", "ffprobe")


def start(origin, url):
    return requests.get(f"{origin}/ajax/download.php", params={"format": "1080", "url": url},
                        timeout=10)  # fmt: skip


def wait_end(progress_url, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        answer = requests.get(progress_url, timeout=5).json()
        if answer["progress"] >= 1000 or not answer["success"]:
            return answer
        time.sleep(0.01)
    raise AssertionError("the job did not end")


def fetch(service, url, limit=20.0):
    """The job's last progress answer, or its refusal."""
    job = start(service.origin, url).json()
    return wait_end(job["progress_url"], limit) if job["success"] else job


def port_of(service) -> int:
    return urllib.parse.urlsplit(service.origin).port


def prefix_of(service) -> str:
    return urllib.parse.urlsplit(service.origin).path


@pytest.fixture
def peer():
    made = []

    def make(answer):
        # answer(conn, stop): the request is read and set aside; the URL names a video.
        p = RawPeer(lambda conn, request: answer(conn, p.stop))
        p.url = p.origin + "/video.mp4"
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def head(length, ctype="video/mp4") -> bytes:
    return (f"HTTP/1.1 200 OK\r\nContent-Type: {ctype}\r\nContent-Length: {length}\r\n"
            "Connection: close\r\n\r\n").encode()  # fmt: skip


@pytest.fixture
def home(tmp_path, media_root):
    """A user's folder: the video to recap beside a key and another video; a folder beside it
    with a video of its own."""
    root = tmp_path / "home"
    (root / ".ssh").mkdir(parents=True)
    (root / ".ssh" / "id_rsa").write_text("-----BEGIN OPENSSH PRIVATE KEY-----\n")
    shutil.copy(media_root / "source.mp4", root / "film.mp4")
    shutil.copy(media_root / "source.mp4", root / "other.mp4")
    outside = tmp_path / "outside"
    outside.mkdir()
    make_video(outside / "secret.mp4", seconds=1.0, size="160x90")
    return SimpleNamespace(root=root, film=root / "film.mp4", outside=outside)


# A run's services


def test_a_runs_services_take_only_that_run_and_its_file(mm, monkeypatch, home, tmp_path, capsys):
    need_programs("wget", "espeak-ng")
    started = []
    real = cli.bundled_services

    @contextmanager
    def recorded(*args, **kwargs):
        with real(*args, **kwargs) as pair:
            started.append(pair)
            yield pair

    monkeypatch.setattr(cli, "bundled_services", recorded)
    tries = {}

    def attack():
        download, speech = started[0]
        bare = f"http://127.0.0.1:{port_of(download)}"
        tries["no secret"] = start(bare, ".ssh/id_rsa").status_code
        tries["speech, no secret"] = requests.post(
            f"http://127.0.0.1:{port_of(speech)}/api/generate-audio-frontend",
            json={"text": "Hi.", "voice": "en-us"}, timeout=10,
        ).status_code  # fmt: skip
        tries["key"] = start(download.origin, ".ssh/id_rsa").json()
        tries["other file"] = start(download.origin, str(home.root / "other.mp4")).json()
        tries["jobs"] = len(download.jobs)

    def sleep(seconds):  # the module waits for its job: the services are up
        if not tries:
            attack()
        time.sleep(0.01)

    monkeypatch.setattr(mm, "time", SimpleNamespace(sleep=sleep))
    seg = tmp_path / "seg.json"
    seg.write_text(json.dumps([{"start": "0", "end": "1", "voiceover": "One."}]))
    status = cli.main(["recap", "--exact", str(home.film), str(seg), "--out", str(tmp_path / "o")])
    assert status == 0, capsys.readouterr().err
    assert tries["no secret"] == 404 and tries["speech, no secret"] == 404
    assert tries["key"]["success"] is False and tries["other file"]["success"] is False
    assert tries["other file"]["error"] == "this service takes only the file it was started for"
    assert tries["jobs"] == 1  # the run's own


def first_line(proc, limit=30.0) -> str:
    selector = selectors.DefaultSelector()
    selector.register(proc.stdout, selectors.EVENT_READ)
    if not selector.select(limit):
        raise AssertionError("the service printed nothing")
    return proc.stdout.readline()


@contextmanager
def child(argv, **kwargs):
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          **kwargs) as proc:  # fmt: skip
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)


def test_without_a_media_root_the_module_serves_no_local_files(home):
    argv = [sys.executable, "-m", "montavo.services.download"]
    with child(argv, cwd=home.root, env=python_env()) as proc:
        origin = first_line(proc).split()[-1]
        for url in ["film.mp4", ".ssh/id_rsa", str(home.film)]:
            answer = start(origin, url).json()
            assert answer == {
                "success": False,
                "error": "local files are not served: the service has no media root",
            }, url


# Links swapped under the service


def test_a_name_swapped_for_a_link_never_leads_outside_the_root(home):
    secret = (home.outside / "secret.mp4").read_bytes()
    kept = home.root / "film.kept"  # a name of its own: renaming a link onto itself does nothing
    shutil.copy(home.film, kept)
    stop = threading.Event()

    def swap():
        for i in range(100_000):
            if stop.is_set():
                return
            tmp = home.root / f".swap{i % 2}"
            if i % 2:
                os.symlink("../outside/secret.mp4", tmp)
            else:
                os.link(kept, tmp)
            os.replace(tmp, home.film)

    served = leaked = 0
    with DownloadService(home.root) as service:
        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            deadline = time.monotonic() + 60
            for _ in range(100):
                if time.monotonic() > deadline:
                    break
                answer = fetch(service, "film.mp4")
                if answer["success"]:
                    body = requests.get(answer["download_url"], timeout=10).content
                    served += 1
                    leaked += body == secret
        finally:
            stop.set()
            swapper.join(timeout=10)
    assert leaked == 0
    assert served > 0  # the swaps did not simply refuse every job


# Files that make ffmpeg read others


def test_only_media_containers_are_taken(home, media_root, media_site, tmp_path, capsys):
    need_programs("wget", "espeak-ng")
    make_video(home.outside / "seg.ts", seconds=1.0, size="160x90")
    outside_clip = f"file://{home.outside}/seg.ts"
    playlist = f"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n{outside_clip}\n#EXT-X-ENDLIST\n"
    (home.root / "playlist.mp4").write_text(playlist)
    (home.root / "concat.mp4").write_text(f"ffconcat version 1.0\nfile '{home.outside}/seg.ts'\n")
    (media_root / "playlist.bin").write_text(playlist)  # served as application/octet-stream
    make_video(home.root / "film.mkv", seconds=1.0, size="160x90")
    shutil.copy(home.outside / "seg.ts", home.root / "clip.ts")
    with DownloadService(home.root) as service:
        for url, taken in [
            ("playlist.mp4", False),
            ("concat.mp4", False),
            (f"{media_site}/playlist.bin", False),
            ("film.mkv", True),
            ("clip.ts", True),
            (f"{media_site}/source.mp4", True),
        ]:
            answer = fetch(service, url)
            assert answer["success"] is taken, (url, answer)
            if not taken:
                assert answer["error"] == dl.NOT_MEDIA, url
    seg = tmp_path / "seg.json"
    seg.write_text(json.dumps([{"start": "0", "end": "1", "voiceover": "One."}]))
    status = cli.main(["recap", "--exact", str(home.root / "playlist.mp4"), str(seg),
                       "--out", str(tmp_path / "o")])  # fmt: skip
    assert status == 2 and "not a video in a media container" in capsys.readouterr().err


# Where the service fetches from


class Redirects(http.server.BaseHTTPRequestHandler):
    targets: dict = {}

    def do_GET(self):  # noqa: N802
        self.send_response(302)
        self.send_header("Location", self.targets[self.path])
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def redirects(media_site):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirects)
    Redirects.targets = {"/ftp": "ftp://127.0.0.1/video.mp4", "/media": f"{media_site}/source.mp4",
                         "/file": "file:///etc/passwd"}  # fmt: skip
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_only_this_machines_names_reach_the_services(download_service, speech_service):
    for service in (download_service, speech_service):
        port = port_of(service)
        path = prefix_of(service) + "/ajax/progress.php?id=x"
        for host, refused in [("attacker.example", True), (f"attacker.example:{port}", True),
                              (f"127.0.0.1:{port + 1}", True), (f"localhost:{port}", False),
                              (f"127.0.0.1:{port}", False)]:  # fmt: skip
            answer = requests.get(f"http://127.0.0.1:{port}{path}", headers={"Host": host},
                                  timeout=10)  # fmt: skip
            assert (answer.status_code == 400) is refused, (host, answer.status_code)
            assert answer.headers["content-type"] == "application/json"


def test_what_the_service_fetches_from_and_what_its_errors_tell(
    media_root, media_site, redirects, peer
):
    def hang_up(conn, stop):  # a port that is open, but not HTTP
        conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")

    def silent(conn, stop):  # a port where nothing answers
        stop.wait(5)

    closed = socket.create_server(("127.0.0.1", 0))
    closed_url = f"http://127.0.0.1:{closed.getsockname()[1]}/v.mp4"
    closed.close()
    with DownloadService(media_root, fetch_timeout=0.5) as service:
        assert fetch(service, f"{redirects}/media")["success"] is True
        for path in ("/ftp", "/file"):
            answer = fetch(service, redirects + path)
            assert (
                answer["error"] == "cannot fetch the video: a redirect to a URL that is not http(s)"
            )
        errors = {fetch(service, url)["error"] for url in
                  (closed_url, peer(hang_up).url, peer(silent).url, "http://no-such-host.invalid/v.mp4")}  # fmt: skip
        assert errors == {"cannot fetch the video"}
    port = urllib.parse.urlsplit(media_site).port
    with DownloadService(media_root, allow_private_targets=False) as strict:
        for url in (f"{media_site}/source.mp4", f"http://localhost:{port}/source.mp4",
                    f"http://[::ffff:127.0.0.1]:{port}/source.mp4"):  # fmt: skip
            assert fetch(strict, url)["error"] == dl.PRIVATE, url


class Answers(http.server.BaseHTTPRequestHandler):
    """Answers GET and HEAD from its server's table: path -> (status, headers, body)."""

    def do_GET(self):  # noqa: N802
        self.server.paths.append(self.path)
        status, headers, body = self.server.answer(self.path)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "GET":
            self.wfile.write(body)

    do_HEAD = do_GET  # noqa: N815

    def log_message(self, *args):
        pass


class Site(http.server.ThreadingHTTPServer):
    def __init__(self, host, answer):
        super().__init__((host, 0), Answers)
        self.answer = answer
        self.origin = f"http://{host}:{self.server_address[1]}"
        self.paths, self.connections = [], 0
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def verify_request(self, request, client_address):
        self.connections += 1  # any connection, even one that never sends a request
        return True

    def close(self):
        self.shutdown()
        self.server_close()


@pytest.fixture
def hls(media_root, tmp_path):
    """The source video as an HLS stream: its segments and the lines of its playlist."""
    folder = tmp_path / "hls"
    folder.mkdir()
    subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(media_root / "source.mp4"), "-c", "copy",
                    "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                    "-hls_segment_filename", str(folder / "seg%d.ts"), str(folder / "index.m3u8")],
                   check=True)  # fmt: skip
    return SimpleNamespace(folder=folder, lines=(folder / "index.m3u8").read_text().splitlines())


def outcome(job, length):
    """True for a job that ended with its file, else the start of its error."""
    try:
        answer = wait_end(job["progress_url"], limit=60)
    except AssertionError:
        return "did not end"
    return True if answer["success"] else answer["error"][:length]


# Stands in for rtmpdump, which connects where it is sent by itself, as ffmpeg does.
RTMPDUMP = """import socket, sys, urllib.parse
if "-r" in sys.argv:
    where = urllib.parse.urlsplit(sys.argv[sys.argv.index("-r") + 1])
    socket.create_connection((where.hostname, where.port), timeout=5).close()
sys.exit(1)
"""


def test_pages_lead_ytdlp_only_where_the_service_itself_would_go(
    monkeypatch, media_root, hls, tmp_path
):
    pytest.importorskip("yt_dlp", reason="the youtube extra is part of the test install")
    video = (media_root / "source.mp4").read_bytes()
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "rtmpdump").write_text(f"#!{sys.executable}\n{RTMPDUMP}")
    (tmp_path / "bin" / "rtmpdump").chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")

    def files(path):
        name = path.rsplit("/", 1)[-1]
        if name.endswith(".mp4"):
            return 200, {"Content-Type": "video/mp4"}, video
        if name.endswith(".ts") and (hls.folder / name).is_file():
            return 200, {"Content-Type": "video/mp2t"}, (hls.folder / name).read_bytes()
        return 404, {}, b""

    # The private site holds the secret; the page site, on another loopback address, counts as
    # public for these tests, so only the private one is refused.
    private = Site("127.0.0.1", files)
    try:
        public = Site("127.0.0.2", lambda path: pages.get(path) or files(path))
    except OSError:
        private.close()
        pytest.skip("no 127.0.0.2 to listen on")
    real = dl.is_public_address
    monkeypatch.setattr(
        dl, "is_public_address", lambda address: address == "127.0.0.2" or real(address)
    )

    def page(src):
        html = f'<html><body><video src="{src}" type="video/mp4"></video></body></html>'
        return 200, {"Content-Type": "text/html"}, html.encode()

    def playlist(base, drop=(), add=()):
        lines = [f"{base}/{line}" if line.endswith(".ts") else line for line in hls.lines
                 if not line.startswith(drop)]  # fmt: skip
        text = "\n".join([lines[0], *add, *lines[1:], ""])
        return 200, {"Content-Type": "application/vnd.apple.mpegurl"}, text.encode()

    secret = private.origin
    pages = {
        "/page.html": page("/film.mp4"),
        "/public.m3u8": playlist(public.origin),
        "/secret.html": page(f"{secret}/page/secret.mp4"),
        "/hop.html": page("/hop.mp4"),
        "/hop.mp4": (302, {"Location": f"{secret}/hop/secret.mp4"}, b""),
        "/private.m3u8": playlist(f"{secret}/fragments"),
        # Without an end, yt-dlp takes the stream for a live one and would hand it to ffmpeg.
        "/live.m3u8": playlist(f"{secret}/live", drop=("#EXT-X-ENDLIST", "#EXT-X-PLAYLIST-TYPE")),
        "/rtmp.html": page(f"rtmp://127.0.0.1:{private.server_address[1]}/live/secret"),
        # Its own HLS downloader would hand an encryption it does not know to ffmpeg.
        "/sample-aes.m3u8": playlist(f"{secret}/aes",
                                     add=[f'#EXT-X-KEY:METHOD=SAMPLE-AES,URI="{secret}/aes/key"']),
    }  # fmt: skip
    cases = {
        # page: True when taken, else the error or a yt-dlp failure of its own
        "/page.html": True,
        "/public.m3u8": True,
        "/secret.html": dl.PRIVATE,
        "/hop.html": dl.PRIVATE,
        "/private.m3u8": dl.PRIVATE,
        "/live.m3u8": "yt-dlp could not fetch the video",
        "/rtmp.html": "yt-dlp could not fetch the video",
        "/sample-aes.m3u8": "yt-dlp could not fetch the video",
    }
    try:
        with DownloadService(None, allow_private_targets=False) as service:
            # One after another: eight yt-dlp runs at once in one process share its GIL, and
            # each one's wait would then bound the work of all eight (past 60 s, seen on a
            # loaded machine under the sanitizers).
            got = {path: outcome(start(service.origin, public.origin + path).json(),
                                 len(str(cases[path]))) for path in cases}  # fmt: skip
    finally:
        public.close()
        private.close()
    assert (private.connections, private.paths) == (0, [])
    assert got == cases


# What the service keeps


def test_a_cut_short_or_oversized_download_fails_and_leaves_no_file(media_root, peer):
    def short(conn, stop):
        conn.sendall(head(1_000_000) + b"\0" * 500_000)

    def short_chunks(conn, stop):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
                     b"\r\n4000\r\n" + b"\0" * 0x4000 + b"\r\n4000\r\n" + b"\0" * 100)  # fmt: skip

    size = (media_root / "source.mp4").stat().st_size
    for max_bytes, url, error in [
        (4 << 30, peer(short).url, "the download was cut short: 500000 of 1000000 bytes"),
        (4 << 30, peer(short_chunks).url, "the download was cut short"),
        (size - 1, "source.mp4", "the video is larger than this service accepts"),
    ]:
        with DownloadService(media_root, max_bytes=max_bytes) as service:
            job = start(service.origin, url).json()
            answer = wait_end(job["progress_url"])
            assert answer["success"] is False and answer["error"] == error
            assert not service.job(job["id"]).directory.exists()


def test_the_bytes_kept_are_capped(media_root, peer):
    size = (media_root / "source.mp4").stat().st_size

    def stall(conn, stop):  # sends a little, then holds its job open
        conn.sendall(head(4000) + b"\0" * 2000)
        stop.wait(20)

    with DownloadService(media_root, max_total_bytes=size + 1000) as service:
        first = start(service.origin, "source.mp4").json()
        assert wait_end(first["progress_url"])["success"] is True
        # The finished job makes room for the next one.
        assert fetch(service, "source.mp4")["success"] is True
        assert requests.get(first["progress_url"], timeout=5).status_code == 404
        running = start(service.origin, peer(stall).url).json()
        deadline = time.monotonic() + 20
        while requests.get(running["progress_url"], timeout=5).json()["progress"] == 0:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        answer = fetch(service, "source.mp4")
        assert answer["success"] is False and "no room" in answer["error"]
        assert requests.get(running["progress_url"], timeout=5).json()["success"] is True


def test_a_job_has_a_wall_clock_deadline(media_root, peer):
    cut = threading.Event()

    def dribble(conn, stop):  # each read is quick, the whole is endless
        conn.sendall(head(1_000_000))
        try:
            for _ in range(300):
                if stop.wait(0.1):
                    return
                conn.sendall(b"\0")
        except OSError:
            cut.set()

    with DownloadService(media_root, fetch_timeout=5, job_deadline=1.0) as service:
        answer = fetch(service, peer(dribble).url)
        assert answer == {"success": False, "progress": 0, "text": "failed",
                          "error": "the download took longer than 1 seconds"}  # fmt: skip
        assert cut.wait(10)  # the service hung up on the peer, not the other way round


@pytest.mark.parametrize("command", ["module", "serve"])
def test_sigterm_cleans_up_as_ctrl_c_does(home, tmp_path, command):
    need_programs("espeak-ng")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    if command == "module":
        argv = [sys.executable, "-m", "montavo.services.download", "--media-root", str(home.root)]
    else:
        argv = [*MONTAVO, "serve", "--media-root", str(home.root)]
    with child(argv, env=dict(python_env(), TMPDIR=str(tmp))) as proc:
        origin = first_line(proc).split()[-1 if command == "module" else 2]
        assert fetch(SimpleNamespace(origin=origin), "film.mp4")["success"] is True
        assert [p.name[:17] for p in tmp.iterdir()] == ["montavo-download-"]
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
    assert list(tmp.iterdir()) == []


# Requests that are not what they should be


def exchange(service, data: bytes, limit=4) -> list[tuple[int, dict, bytes]]:
    """Sends raw bytes; the answers read back until the service closes the connection."""
    answers = []
    with socket.create_connection(("127.0.0.1", port_of(service)), timeout=10) as sock:
        sock.sendall(data)
        f = sock.makefile("rb")
        while len(answers) < limit and (line := f.readline()):
            headers = {}
            while (h := f.readline()) not in (b"\r\n", b""):
                name, _, value = h.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            answers.append((int(line.split()[1]), headers, f.read(int(headers["content-length"]))))
    return answers


def test_bad_requests_get_a_json_4xx_and_start_nothing(download_service, speech_service):
    d, s = download_service, speech_service
    dp, sp = prefix_of(d), prefix_of(s)
    host = f"Host: 127.0.0.1:{port_of(d)}\r\n"
    job = f"GET {dp}/ajax/download.php?format=1080&url=source.mp4 HTTP/1.1\r\n{host}\r\n"
    last = f"GET {dp}/ajax/progress.php?id=x HTTP/1.1\r\n{host}Connection: close\r\n\r\n"
    start_job = f"GET {dp}/ajax/download.php?format=1080&url="
    speak = f"POST {sp}/api/generate-audio-frontend HTTP/1.1\r\nHost: 127.0.0.1:{port_of(s)}\r\n"

    def post(ctype, body):
        return f"{speak}Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}"

    cases = [
        # service, request, statuses of the answers
        (d, f"GET {dp}/ajax/progress.php?id=x HTTP/1.1\r\n{host}Content-Length: {len(job)}\r\n\r\n{job}{last}", [404, 404]),
        (d, f"{start_job}x%00 HTTP/1.1\r\n{host}Connection: close\r\n\r\n", [400]),
        (d, f"{start_job}http%3A%2F%2F%5Bzz%5D%2F HTTP/1.1\r\n{host}Connection: close\r\n\r\n", [400]),
        (d, f"{start_job}file%3A%2F%2F%2Fx%2500 HTTP/1.1\r\n{host}Connection: close\r\n\r\n", [400]),
        (s, f"{speak}Content-Type: application/json\r\nContent-Length: 5\r\nContent-Length: 29\r\n\r\n{{}}", [400]),
        (s, f"{speak}Content-Type: application/json\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{{}}\r\n0\r\n\r\n", [400]),
        (s, f"{speak}Content-Type: application/json\r\nContent-Length: +2\r\n\r\n{{}}", [400]),
        (s, f"{speak}Content-Type: application/json\r\nContent-Length: 0_2\r\n\r\n{{}}", [400]),
        (s, post("application/json", '{"text": "a \\ud800 b", "voice": "en-us"}'), [400]),
        (s, post("text/plain", '{"text": "Hello.", "voice": "en-us"}'), [415]),
        (s, post("application/json", "[" * 30000 + "]" * 30000), [400]),
    ]  # fmt: skip
    for service, request, statuses in cases:
        jobs = len(d.jobs)
        answers = exchange(service, request.encode())
        assert [status for status, _, _ in answers] == statuses, request
        for _, headers, body in answers:
            assert headers["content-type"] == "application/json", request
            assert "error" in json.loads(body), request
        assert len(d.jobs) == jobs, request


def test_half_sent_requests_hold_no_threads_and_are_cut_off(caplog):
    need_programs("espeak-ng")
    with SpeechService(request_timeout=1.0, max_client_connections=256) as service:
        line = f"POST {prefix_of(service)}/api/generate-audio-frontend HTTP/1.1\r\n"
        host = f"Host: 127.0.0.1:{port_of(service)}\r\n".encode()
        threads = threading.active_count()
        socks = []
        try:
            for i in range(200):
                sock = socket.create_connection(("127.0.0.1", port_of(service)), timeout=10)
                socks.append(sock)
                # Half the headers, or all of them and half the body.
                sock.sendall(line.encode() + host + (b"Content-Type: app" if i % 2 else
                             b"Content-Type: application/json\r\nContent-Length: 40\r\n\r\n{"))  # fmt: skip
            assert threading.active_count() - threads < 10
            spoken = requests.post(service.origin + "/api/generate-audio-frontend",
                                   json={"text": "Hi.", "voice": "en-us"}, timeout=30)  # fmt: skip
            assert spoken.status_code == 200
            for sock in socks:
                answer = b""
                while chunk := sock.recv(65536):  # the service ends each one
                    answer += chunk
                assert answer.startswith(b"HTTP/1.1 408 ") and answer.endswith(
                    b'{"error": "the request took too long to arrive"}'
                )
        finally:
            for sock in socks:
                sock.close()
    assert not [r for r in caplog.records if r.levelname in ("ERROR", "CRITICAL")]


def held(address: str, port: int, count: int) -> list[socket.socket]:
    """Connections from ``address`` that each send half a request and wait."""
    socks = []
    for _ in range(count):
        sock = socket.create_connection(
            ("127.0.0.1", port), timeout=10, source_address=(address, 0)
        )
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        socks.append(sock)
    return socks


def turned_away(address: str, port: int) -> bool:
    with socket.create_connection(
        ("127.0.0.1", port), timeout=10, source_address=(address, 0)
    ) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        return sock.makefile("rb").readline().startswith(b"HTTP/1.1 503 ")


def test_connections_over_the_limit_are_turned_away():
    need_programs("espeak-ng")
    # Loopback is a whole network: 127.0.0.2 and .3 are other clients on this machine.
    with SpeechService(max_connections=5, max_client_connections=3) as service:
        port = port_of(service)
        socks = held("127.0.0.1", port, 3)
        try:
            # One client may hold only its share, and others are still served...
            assert turned_away("127.0.0.1", port)
            assert not turned_away("127.0.0.2", port)
            # ... until all the connections are taken.
            socks += held("127.0.0.2", port, 2)
            over = requests.get(service.origin + "/api/generate-audio-frontend", timeout=10)
            assert over.status_code == 503
            assert over.json() == {"error": "the service is busy, try again later"}
            assert turned_away("127.0.0.3", port)
        finally:
            for sock in socks:
                sock.close()


# Smaller things


def test_names_head_content_type_and_server_header(home, download_service, speech_service):
    with DownloadService(home.root) as service:
        for name in ["a.mp4 x", "b.mp4#2", "d.mkv\u00e9", "e.mp4?x=1"]:
            shutil.copy(home.film, home.root / name)
            answer = fetch(service, name)
            assert answer["success"] is True, name
            got = requests.get(answer["download_url"], timeout=10)
            assert got.status_code == 200 and got.content == home.film.read_bytes(), name
        job_url = f"{service.origin}/ajax/download.php?format=1080&url=film.mp4"
        answer = requests.head(job_url, timeout=10)
        assert answer.status_code == 405 and len(service.jobs) == 4
    for service in (download_service, speech_service):
        server = requests.get(service.origin + "/", timeout=10).headers["server"]
        assert server.startswith("montavo-") and "python" not in server.lower()
    page = requests.post(speech_service.origin + "/api/generate-audio-frontend",
                         data='{"text": "Hi.", "voice": "en-us"}',
                         headers={"content-type": "text/plain"}, timeout=10)  # fmt: skip
    assert page.status_code == 415


# Bodies and requests that would make a reader recurse

# A UTF-16 body whose first string ends in a character (U+5C41) with a backslash for its second
# byte: read as bytes, that backslash escapes the string's quote, and the brackets after it pass
# for the string's text.
DEEP = 15_000  # past the JSON reader's recursion limit, in a body the speech service takes
HIDDEN = ('["\u5c41", ' + "[" * DEEP + '"a"' + "]" * DEEP + "]").encode("utf-16-le")


@pytest.mark.parametrize(
    ("body", "status", "says"),
    [
        (HIDDEN, 400, "not UTF-8"),
        (b'{"text": "caf\xe9", "voice": "en-us"}', 400, "not UTF-8"),  # Latin-1
        (("[" * DEEP + "]" * DEEP).encode(), 400, "nests deeper than 32 levels"),
        (('{"text": "\\"[[[[", "voice": "en-us", "x": ' + "[" * 40 + "]" * 40 + "}").encode(),
         400, "nests deeper than 32 levels"),  # an escaped quote does not end the string
        ('\ufeff{"text": "Hi.", "voice": "en-us"}'.encode(), 200, None),  # a byte-order mark
    ],
)  # fmt: skip
def test_a_json_body_is_read_as_utf8_text_before_its_depth_is_counted(
    speech_service, body, status, says
):
    need_programs("espeak-ng")
    answer = requests.post(speech_service.origin + "/api/generate-audio-frontend", data=body,
                           headers={"content-type": "application/json"}, timeout=30)  # fmt: skip
    assert answer.status_code == status, answer.text[:200]
    if says:
        assert says in answer.json()["error"]


def recurse(*args, **kwargs):
    return recurse(*args, **kwargs)


@pytest.mark.parametrize(
    ("service", "method", "request_args"),
    [
        ("download", "new_job", ("GET", "/ajax/download.php?format=1080&url=x.mp4", None)),
        ("speech", "check_openai", ("POST", "/v1/audio/speech", {"input": "Hi.", "voice": "x"})),
    ],
)
def test_a_request_that_makes_a_reader_recurse_too_deep_is_refused_not_a_fault(
    request, monkeypatch, caplog, service, method, request_args
):
    # The handler stands in for any reader that meets input nested past its limit.
    running = request.getfixturevalue(f"{service}_service")
    monkeypatch.setattr(running, method, recurse)
    verb, path, body = request_args
    answer = requests.request(verb, running.origin + path, json=body, timeout=30)
    assert answer.status_code == 400, answer.text
    assert "nests too deeply" in answer.json()["error"]
    assert not [r for r in caplog.records if r.levelname in ("ERROR", "CRITICAL")]
