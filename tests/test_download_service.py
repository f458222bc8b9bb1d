"""The stand-in download service on its own: what it serves and what it refuses."""

import time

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


def test_bad_requests(download_service, media_site):
    origin = download_service.origin
    assert requests.get(f"{origin}/ajax/download.php?format=1080", timeout=5).status_code == 400
    # A web page is not a media file: the job fails and says why.
    job = start(download_service, f"{media_site}/").json()
    answer = wait_done(download_service, job["progress_url"])
    assert answer["success"] is False and "not a media file" in answer["error"]
    job = start(download_service, "http://127.0.0.1:9/none.mp4").json()
    answer = wait_done(download_service, job["progress_url"])
    assert answer["success"] is False and "cannot fetch" in answer["error"]


def test_job_limit_and_local_files_without_a_media_root(media_root):
    with DownloadService(media_root, max_jobs=1) as service:
        assert start(service, "source.mp4").json()["success"] is True
        over = start(service, "source.mp4")
        assert over.status_code == 503 and over.json()["success"] is False
    with DownloadService(None) as service:
        answer = start(service, str(media_root / "source.mp4")).json()
        assert answer == {
            "success": False,
            "error": "local files are not served: the service has no media root",
        }


def test_start_and_stop_on_a_given_port(media_root):
    service = DownloadService(media_root).start()
    port = int(service.origin.rsplit(":", 1)[1])
    service.stop()
    with DownloadService(media_root, port=port) as again:
        assert again.origin == f"http://127.0.0.1:{port}"
    with pytest.raises(requests.ConnectionError):
        requests.get(f"http://127.0.0.1:{port}/", timeout=2)
