"""The stand-in download service on its own: what it serves and what it refuses."""

import socket
import threading
import time
import urllib.parse

import pytest
import requests

from montavo.services.download import DownloadService


def wait_done(service, progress_url, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        answer = requests.get(progress_url, timeout=5).json()
        if answer["progress"] >= 1000 or not answer["success"]:
            return answer
        time.sleep(0.02)
    raise AssertionError("the job did not end")


def start(service, url):
    return requests.get(f"{service.origin}/ajax/download.php", params={"format": "1080", "url": url},
                        timeout=5)  # fmt: skip


def test_jobs_have_random_ids_and_serve_only_their_own_file(download_service, media_root):
    a = start(download_service, "source.mp4").json()
    b = start(download_service, str(media_root / "source.mp4")).json()
    assert a["id"] != b["id"] and len(a["id"]) >= 16
    done = wait_done(download_service, a["progress_url"])
    assert done["success"] is True and done["progress"] == 1000
    body = requests.get(done["download_url"], timeout=5)
    assert body.status_code == 200 and body.content == (media_root / "source.mp4").read_bytes()
    origin = download_service.origin
    for path in [f"/files/{a['id']}/../../etc/passwd", f"/files/{a['id']}/other.mp4",
                 "/files/0000/video.mp4", f"/files/{a['id']}", "/etc/passwd", "/"]:  # fmt: skip
        assert requests.get(origin + path, timeout=5).status_code == 404, path
    unknown = requests.get(f"{origin}/ajax/progress.php?id=nope", timeout=5)
    assert unknown.status_code == 404 and unknown.json()["success"] is False


def test_bad_requests(media_root, media_site):
    with DownloadService(media_root, ytdlp="never") as service:
        origin = service.origin
        assert requests.get(f"{origin}/ajax/download.php?format=1080", timeout=5).status_code == 400
        # A web page is not a media file: the job fails and says why.
        job = start(service, f"{media_site}/").json()
        answer = wait_done(service, job["progress_url"])
        assert answer["success"] is False and answer["error"] == "not a media file (text/html)"
        job = start(service, "http://127.0.0.1:9/none.mp4").json()
        answer = wait_done(service, job["progress_url"])
        assert answer["success"] is False and "cannot fetch" in answer["error"]
        assert start(service, "http:///no-host").json()["error"] == "the URL names no host"


def test_job_limit_counts_running_jobs_and_makes_room_from_finished_ones(media_root):
    # The first job's fetch hangs until the test lets it fail: a timeout of a second raced the
    # second request on a loaded machine, and the slot was already free.
    silent = socket.create_server(("127.0.0.1", 0))
    release = threading.Event()

    def hold() -> None:
        connection, _ = silent.accept()
        release.wait(60)
        connection.close()  # no answer: the job fails at once

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    try:
        hanging = f"http://127.0.0.1:{silent.getsockname()[1]}/video.mp4"
        with DownloadService(media_root, max_jobs=1, fetch_timeout=60.0) as service:
            running = start(service, hanging).json()
            over = start(service, "source.mp4")
            assert over.status_code == 503 and over.json()["success"] is False
            release.set()
            assert wait_done(service, running["progress_url"])["success"] is False
            # The failed job goes to make room; its answers go with it.
            assert start(service, "source.mp4").json()["success"] is True
            gone = requests.get(running["progress_url"], timeout=5)
            assert gone.status_code == 404
    finally:
        release.set()
        silent.close()
        holder.join(10)


def test_local_files_without_a_media_root(media_root):
    with DownloadService(None) as service:
        answer = start(service, str(media_root / "source.mp4")).json()
        assert answer == {
            "success": False,
            "error": "local files are not served: the service has no media root",
        }


def test_start_and_stop_on_a_given_port(media_root):
    service = DownloadService(media_root).start()
    port = urllib.parse.urlsplit(service.origin).port
    service.stop()
    with DownloadService(media_root, port=port) as again:
        assert again.origin.startswith(f"http://127.0.0.1:{port}/")
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{port}/", timeout=2)


def test_ytdlp_backend_on_a_direct_media_url_and_a_web_page(media_root, media_site):
    pytest.importorskip("yt_dlp", reason="the youtube extra is part of the test install")
    (media_root / "page.html").write_text(
        '<html><body><video src="source.mp4" type="video/mp4"></video></body></html>'
    )
    expected = (media_root / "source.mp4").read_bytes()
    for ytdlp, url in [("always", f"{media_site}/source.mp4"), ("auto", f"{media_site}/page.html")]:
        with DownloadService(None, ytdlp=ytdlp) as service:
            job = start(service, url).json()
            done = wait_done(service, job["progress_url"], limit=60)
            assert done["success"] is True, done
            assert requests.get(done["download_url"], timeout=10).content == expected


def test_without_ytdlp_web_video_pages_are_refused_with_the_reason(
    monkeypatch, media_root, media_site
):
    from montavo.services import download

    (media_root / "page.html").write_text("<html><body>no video here</body></html>")
    monkeypatch.setattr(download, "ytdlp_installed", lambda: False)
    with DownloadService(None) as service:
        refused = start(service, "https://www.youtube.com/watch?v=abc").json()
        assert refused == {"success": False, "error": download.NEEDS_YTDLP}
        job = start(service, f"{media_site}/page.html").json()
        answer = wait_done(service, job["progress_url"])
        assert answer["success"] is False
        assert answer["error"] == f"not a media file (text/html); {download.NEEDS_YTDLP}"
