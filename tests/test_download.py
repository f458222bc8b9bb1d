"""The download client: against the stand-in service over 127.0.0.1 with the real wget, and
against scripted answers that no real service gives."""

import re
import subprocess

import pytest
import requests

from conftest import entries, need_programs

BROWSER = (
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/144.0.0.0 Safari/537.36"
)


@pytest.fixture(autouse=True)
def _programs():
    need_programs("wget", "ffmpeg")


def test_fetches_a_local_video_through_the_service(
    mm, download_origins, media_root, tmp_path, clock, runs, capsys
):
    out = tmp_path / "movie.mp4"
    out.write_bytes(b"old content")
    assert mm._download_video(str(media_root / "source.mp4"), str(out)) is None
    assert out.read_bytes() == (media_root / "source.mp4").read_bytes()

    printed = capsys.readouterr().out
    match = re.fullmatch(
        r"📥 Requesting download from server\.\.\.\n⏳ Processing job (\w+)\.\.\.\n"
        r"((?:\r  \d+%)+)\n⬇️  Downloading video\.\.\.\n✅ Download complete: (.*)\n",
        printed,
    )
    assert match, printed
    job_id, polls, shown = match.groups()
    assert polls.endswith("\r  100%") and shown == str(out)
    assert clock == [3] * polls.count("\r")
    [(cmd, kwargs)] = runs.calls
    assert cmd == ["wget", "-q", "-O", str(out), "--user-agent", BROWSER, "--",
                   f"{download_origins.origin}/files/{job_id}/video.mp4"]  # fmt: skip
    assert kwargs == {"check": True}


def test_fetches_a_direct_media_url(mm, download_origins, media_site, media_root, tmp_path, clock):
    out = tmp_path / "movie.mp4"
    mm._download_video(f"{media_site}/source.mp4", str(out))
    assert out.read_bytes() == (media_root / "source.mp4").read_bytes()


@pytest.mark.parametrize(
    "source,error",
    [
        ("/etc/passwd", "the file is outside the media root"),
        ("../../etc/passwd", "the file is outside the media root"),
        ("file:///etc/passwd", "the file is outside the media root"),
        ("missing.mp4", "no such file in the media root"),
        ("ftp://example.org/a.mp4", "unsupported URL scheme 'ftp'"),
    ],
)
def test_service_refusals_end_the_call_with_its_answer(
    mm, download_origins, source, error, tmp_path, clock, capsys
):
    with pytest.raises(Exception) as info:
        mm._download_video(source, str(tmp_path / "movie.mp4"))
    assert type(info.value) is Exception
    assert str(info.value) == f"Download API error: {{'success': False, 'error': {error!r}}}"
    assert entries(info.value) == [("_download_video", 46)]
    assert clock == [] and not (tmp_path / "movie.mp4").exists()


def test_a_file_the_service_does_not_have_fails_in_wget(
    mm, download_origins, fake_requests, tmp_path, clock
):
    origin = download_origins.origin
    fake_requests(
        {"success": True, "id": 1, "progress_url": "p"},
        {"success": True, "progress": 1000, "download_url": f"{origin}/files/nope/video.mp4"},
    )
    with pytest.raises(subprocess.CalledProcessError) as info:
        mm._download_video("u", str(tmp_path / "movie.mp4"))
    assert info.value.returncode == 8  # wget: the server answered with an error
    assert entries(info.value) == [("_download_video", 66)]


def test_request_shape(mm, fake_requests, clock, capsys):
    fake = fake_requests(
        {"success": True, "id": "j", "progress_url": "https://p.example/x?y=1"},
        {"success": True, "progress": 1000},  # finishes without download_url
    )
    with pytest.raises(KeyError):
        mm._download_video("https://www.youtube.com/watch?v=a-b_c.d~e&t=1:2 ü", "out.mp4")
    (m1, url1, kw1), (m2, url2, kw2) = fake.calls
    assert url1 == (
        "https://api.download.example/ajax/download.php?format=1080&url="
        "https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Da-b_c.d~e%26t%3D1%3A2%20%C3%BC"
    )
    headers = {
        "accept": "*/*",
        "accept-language": "en-US,en;q=0.6",
        "cache-control": "no-cache",
        "origin": "https://download.example",
        "referer": "https://download.example/",
        "user-agent": BROWSER,
    }
    assert list(kw1) == ["headers", "timeout"] and kw1["timeout"] == 30
    assert list(kw1["headers"].items()) == list(headers.items())
    assert (url2, kw2["timeout"], kw2["headers"]) == ("https://p.example/x?y=1", 15, headers)


def test_origins_are_read_at_each_call(mm, fake_requests, monkeypatch, clock):
    fake = fake_requests({"success": False})
    monkeypatch.setattr(mm, "DOWNLOAD_API_ORIGIN", "http://127.0.0.1:9")
    monkeypatch.setattr(mm, "DOWNLOAD_SITE_ORIGIN", "http://site.test")
    with pytest.raises(Exception, match="Download API error"):
        mm._download_video("v", "out.mp4")
    url, kwargs = fake.calls[0][1:]
    assert url.startswith("http://127.0.0.1:9/ajax/download.php?")
    assert kwargs["headers"]["referer"] == "http://site.test/"


JOB = {"success": True, "id": 7, "progress_url": "p"}

FAILURES = [
    # answers, exception type, message pattern, line
    ([requests.ConnectionError("refused")], requests.ConnectionError, "refused", 41),
    ([requests.Timeout("slow")], requests.Timeout, "slow", 41),
    ([(b"{}", 503)], requests.HTTPError, "503", 42),
    ([b"<html>busy</html>"], requests.JSONDecodeError, "Expecting value", 43),
    ([["success"]], AttributeError, "'list' object has no attribute 'get'", 45),
    ([{"success": False, "msg": "no"}], Exception,
     r"^Download API error: \{'success': False, 'msg': 'no'\}$", 46),
    ([{"success": None}], Exception, r"^Download API error: \{'success': None\}$", 46),
    ([{"success": 0}], Exception, r"^Download API error: \{'success': 0\}$", 46),
    ([{}], Exception, r"^Download API error: \{\}$", 46),
    ([{"success": "false", "progress_url": "p"}], KeyError, "'id'", 48),
    ([{"success": True, "id": 1}], KeyError, "'progress_url'", 49),
    ([JOB, requests.ConnectionError("gone")], requests.ConnectionError, "gone", 55),
    ([JOB, (b"oops", 500)], requests.JSONDecodeError, "Expecting value", 55),
    ([JOB, [1, 2]], AttributeError, "'list' object has no attribute 'get'", 56),
    ([JOB, {"progress": None}], TypeError, "unsupported operand", 56),
    ([JOB, {"progress": "50"}], TypeError, "unsupported operand", 56),
    ([JOB, {"success": True, "progress": 1000}], KeyError, "'download_url'", 60),
]  # fmt: skip


def scripted(answers):
    from conftest import FakeResponse

    return [FakeResponse(*a) if isinstance(a, tuple) else a for a in answers]


@pytest.mark.parametrize("answers,exc_type,pattern,line", FAILURES)
def test_failures(mm, fake_requests, clock, tmp_path, answers, exc_type, pattern, line):
    fake = fake_requests(*scripted(answers))
    with pytest.raises(exc_type, match=pattern) as info:
        mm._download_video("u", str(tmp_path / "movie.mp4"))
    assert type(info.value) is exc_type
    assert entries(info.value)[0] == ("_download_video", line)
    # Nothing is retried: a failed request is the last one.
    assert len(fake.calls) == (1 if line <= 49 else 2)


def test_percentages_and_the_finishing_rule(mm, fake_requests, clock, capsys):
    polls = [
        {"success": True, "progress": 537},
        {"success": True, "progress": 25},
        {"success": True, "progress": 35},
        {"success": True, "progress": 995},
        {"success": True, "progress": 999},
        {"success": False, "progress": 1000},
        {"progress": 5000},
        {"success": True},
        {"success": "yes", "progress": 1200},
    ]
    fake_requests(JOB, *polls, {"never": "reached"})
    with pytest.raises(KeyError, match="download_url") as info:
        mm._download_video("u", "out.mp4")
    assert entries(info.value) == [("_download_video", 60)]
    assert capsys.readouterr().out == (
        "📥 Requesting download from server...\n⏳ Processing job 7...\n"
        "\r  54%\r  2%\r  4%\r  100%\r  100%\r  100%\r  500%\r  0%\r  120%"
    )
    assert clock == [3] * len(polls)


def test_an_already_finished_job_costs_one_sleep_and_one_poll(mm, fake_requests, clock):
    fake = fake_requests(JOB, {"success": True, "progress": 1000})
    with pytest.raises(KeyError):
        mm._download_video("u", "out.mp4")
    assert clock == [3] and len(fake.calls) == 2


def test_a_job_that_never_finishes_gets_exactly_60_polls(mm, fake_requests, clock, capsys):
    fake = fake_requests(JOB, {"success": True, "progress": 500})
    with pytest.raises(Exception) as info:
        mm._download_video("u", "out.mp4")
    assert type(info.value) is Exception
    assert str(info.value) == "Download timed out after 3 minutes"
    assert entries(info.value) == [("_download_video", 63)]
    assert len(fake.calls) == 61 and clock == [3] * 60
    assert capsys.readouterr().out.endswith("...\n" + "\r  50%" * 60)


def test_wget_failures(mm, fake_requests, clock, tmp_path, monkeypatch, capsys):
    fake_requests(JOB, {"success": True, "progress": 1000, "download_url": "-e.example"})
    with pytest.raises(subprocess.CalledProcessError) as info:
        mm._download_video("u", str(tmp_path / "movie.mp4"))
    # The URL comes after the end of options, so wget tried to fetch it rather than obey it.
    assert info.value.cmd[-2:] == ["--", "-e.example"]
    assert entries(info.value) == [("_download_video", 66)]
    assert "✅" not in capsys.readouterr().out

    fake_requests(JOB, {"success": True, "progress": 1000, "download_url": "http://127.0.0.1:9/"})
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError) as info:
        mm._download_video("u", str(tmp_path / "movie.mp4"))
    assert entries(info.value) == [("_download_video", 66)]


def test_a_broken_stdout_fails_at_the_printing_step(mm, monkeypatch, fake_requests):
    import sys

    class Broken:
        def write(self, text):
            raise OSError("stdout is gone")

        def flush(self):
            pass

    fake_requests(JOB)
    monkeypatch.setattr(sys, "stdout", Broken())
    with pytest.raises(OSError, match="stdout is gone") as info:
        mm._download_video("u", "out.mp4")
    assert entries(info.value) == [("_download_video", 25)]
