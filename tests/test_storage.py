"""Results and sources in an object store, against a real S3-compatible server (rclone's) on
127.0.0.1: addresses, the publish/read/remove round trip, the record written last, source
downloads and their errors, and an upload killed mid-way."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import RawPeer, python_env, run_child
from montavo.errors import DownloadError, InputError
from montavo.storage import (
    MissingObject,
    RangeNotSatisfiable,
    StorageError,
    Store,
    fetch,
    is_remote,
)
from s3server import SECRET, SlowRelay

MP4 = "FINAL_RECAP.mp4"


def result_folder(folder, job_id, files: dict[str, bytes], state="done"):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (folder / name).write_bytes(data)
    record = {"id": job_id, "state": state, "files": sorted(files)}
    (folder / "job.json").write_text(json.dumps(record))
    return record


def keys(s3, prefix="") -> dict[str, int]:
    listing = s3.client.list_objects_v2(Bucket=s3.bucket, Prefix=prefix)
    return {o["Key"]: o["Size"] for o in listing.get("Contents", ())}


@pytest.mark.parametrize(
    "root, bucket, prefix",
    [
        ("s3://bkt", "bkt", ""),
        ("s3://bkt/", "bkt", ""),
        ("s3://my.bucket-1/runs/2024", "my.bucket-1", "runs/2024/"),
        ("S3://bkt/runs/", "bkt", "runs/"),
    ],
)
def test_a_root_is_normalised(root, bucket, prefix):
    assert is_remote(root)
    store = Store.parse(root)
    assert (store.bucket, store.prefix) == (bucket, prefix)
    assert store.url("job-1") == f"s3://{bucket}/{prefix}job-1/"
    assert store.url("job-1", MP4) == f"s3://{bucket}/{prefix}job-1/{MP4}"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Store.parse("/srv/results"), "is not an s3:// address"),
        (lambda: Store.parse("s3://"), "names no bucket"),
        (lambda: Store.parse("s3:///runs"), "names no bucket"),
        (lambda: Store.parse("s3://ab/runs"), "not a valid bucket name"),
        (lambda: Store.parse("s3://My_Bucket/runs"), "not a valid bucket name"),
        (lambda: Store.parse("s3://bkt-/runs"), "not a valid bucket name"),
        (lambda: Store.parse("s3://a..b/runs"), "not a valid bucket name"),
        (lambda: Store.parse("s3://192.168.1.10/runs"), "not a valid bucket name"),
        (lambda: Store.parse("s3://bkt/runs//2024"), "empty part"),
        (lambda: Store.parse("s3://bkt//runs"), "empty part"),
        (lambda: Store.parse("s3://bkt//"), "empty part"),
        (lambda: Store.parse("s3://bkt/runs/../other"), "'..'"),
        (lambda: Store.parse("s3://bkt/./runs"), "'..'"),
        (lambda: Store.parse("s3://bkt/runs").url("../x"), "job id '../x'"),
        (lambda: Store.parse("s3://bkt/runs").url("a/b"), "job id 'a/b'"),
        (lambda: Store.parse("s3://bkt/runs").url("ok", "../job.json"), "file name"),
        (lambda: fetch("s3://bkt", "dest.mp4"), "names no object"),
        (lambda: fetch("s3://bkt/", "dest.mp4"), "names no object"),
    ],
)
def test_addresses_s3_would_refuse_are_refused_before_any_request(make, message):
    with pytest.raises(InputError) as caught:
        make()
    assert message in str(caught.value)


def test_local_roots_are_not_remote():
    assert not is_remote("/srv/results")
    assert not is_remote("results/s3://x")
    assert not is_remote(os.path.join("s3:", "bkt"))


def test_publish_then_read_list_and_remove(s3, tmp_path):
    video = os.urandom(300_000)
    store = Store.parse(s3.root + "runs/2024/")
    with store:
        record = result_folder(tmp_path / "a", "job-a",
                               {MP4: video, "FINAL_RECAP.srt": b"1\n00:00:00,000 --> 00:00:01,000\nHi\n"})  # fmt: skip
        store.publish("job-a", tmp_path / "a", [MP4, "FINAL_RECAP.srt"])
        result_folder(tmp_path / "b", "job-b", {MP4: b"b" * 10})
        store.publish("job-b", tmp_path / "b", [MP4])
        # Files of a job never finished, and a stray object beside the prefix: not results.
        s3.client.put_object(Bucket=s3.bucket, Key="runs/2024/job-c/FINAL_RECAP.mp4", Body=b"c")
        s3.client.put_object(Bucket=s3.bucket, Key="runs/job-d/job.json", Body=b"{}")

        assert keys(s3, "runs/2024/job-a/") == {
            "runs/2024/job-a/FINAL_RECAP.mp4": len(video),
            "runs/2024/job-a/FINAL_RECAP.srt": 35,
            "runs/2024/job-a/job.json": len(json.dumps(record)),
        }
        assert store.record("job-a") == record
        assert store.record("job-c") is None
        assert store.sizes("job-a") == {MP4: len(video), "FINAL_RECAP.srt": 35,
                                        "job.json": len(json.dumps(record))}  # fmt: skip
        assert store.ids() == ["job-a", "job-b"]

        with store.open("job-a", MP4) as whole:
            assert (whole.status, whole.length, whole.size) == (200, len(video), len(video))
            assert whole.headers["content-type"] == "video/mp4"
            assert whole.headers["accept-ranges"] == "bytes"
            assert whole.read() == video
        n = len(video)
        ranges = [
            ("bytes=0-99", video[:100], f"bytes 0-99/{n}"),
            ("bytes=1000-", video[1000:], f"bytes 1000-{n - 1}/{n}"),
            ("bytes=-500", video[-500:], f"bytes {n - 500}-{n - 1}/{n}"),
            ("bytes=0-999999999", video, f"bytes 0-{n - 1}/{n}"),
        ]
        for asked, data, content_range in ranges:
            with store.open("job-a", MP4, range=asked) as part:
                assert (part.status, part.length, part.size) == (206, len(data), n), asked
                assert part.headers["content-range"] == content_range
                assert part.headers["content-length"] == str(len(data))
                assert b"".join(part) == data, asked
        # Anything but one byte range is ignored, as HTTP allows: the whole object comes back.
        for asked in ["bytes=0-1,5-6", "bytes=9-2", "items=0-5", "bytes=-"]:
            with store.open("job-a", MP4, range=asked) as whole:
                assert (whole.status, whole.length) == (200, n), asked
                assert whole.read() == video
        with pytest.raises(RangeNotSatisfiable) as past:
            store.open("job-a", MP4, range=f"bytes={n}-")
        assert past.value.size == n
        with pytest.raises(MissingObject, match="no such object"):
            store.open("job-a", "FINAL_RECAP.vtt")

        store.remove("job-a")
        assert store.record("job-a") is None
        assert store.sizes("job-a") == {}
        assert store.ids() == ["job-b"]
        assert keys(s3, "runs/2024/job-b/")


def test_a_streaming_response_serves_a_range_as_documented(s3):
    import asyncio

    from starlette.responses import StreamingResponse

    video = os.urandom(200_000)
    s3.client.put_object(Bucket=s3.bucket, Key="job-s/FINAL_RECAP.mp4", Body=video,
                         ContentType="video/mp4")  # fmt: skip
    sent: list[dict] = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    with Store.parse(s3.root) as store, store.open("job-s", MP4, range="bytes=10-70009") as body:
        response = StreamingResponse(body, status_code=body.status, headers=body.headers)
        asyncio.run(response({"type": "http", "asgi": {"spec_version": "2.4"}}, receive, send))
    start, *chunks = sent
    headers = [(k.decode(), v.decode()) for k, v in start["headers"]]
    assert start["status"] == 206
    assert sorted(headers) == sorted(body.headers.items())
    assert ("content-range", "bytes 10-70009/200000") in headers
    assert b"".join(m["body"] for m in chunks) == video[10:70010]


def test_a_record_that_is_not_json_is_no_record(s3):
    with Store.parse(s3.root) as store:
        for body in [b"{not json", b"[1, 2]", b"\xff\xfe"]:
            s3.client.put_object(Bucket=s3.bucket, Key="job-x/job.json", Body=body)
            assert store.record("job-x") is None, body


def test_a_republish_removes_the_old_record_before_any_new_file(s3, tmp_path, monkeypatch):
    store = Store.parse(s3.root)
    with store:
        result_folder(tmp_path / "old", "job-r", {MP4: b"old" * 100, "FINAL_RECAP.srt": b"old"})
        store.publish("job-r", tmp_path / "old", [MP4, "FINAL_RECAP.srt"])
        new = result_folder(tmp_path / "new", "job-r", {MP4: b"new" * 200}) | {"attempt": 2}
        (tmp_path / "new" / "job.json").write_text(json.dumps(new))

        # What the store holds as each upload starts, seen from outside.
        seen: list[tuple[str, set[str]]] = []
        client = store._s3()
        real_upload = client.upload_file

        def upload_file(filename, bucket, key, **kwargs):
            seen.append((key, set(keys(s3))))
            return real_upload(filename, bucket, key, **kwargs)

        monkeypatch.setattr(client, "upload_file", upload_file)
        store.publish("job-r", tmp_path / "new", [MP4, "job.json"])

        assert [key for key, _ in seen] == ["job-r/FINAL_RECAP.mp4", "job-r/job.json"]
        for key, present in seen:
            assert present == {"job-r/FINAL_RECAP.mp4"}, key
        assert store.record("job-r") == new
        assert store.sizes("job-r") == {MP4: 600, "job.json": len(json.dumps(new))}


def test_a_publish_with_a_file_missing_changes_nothing(s3, tmp_path):
    with Store.parse(s3.root) as store:
        record = result_folder(tmp_path / "a", "job-m", {MP4: b"x"})
        store.publish("job-m", tmp_path / "a", [MP4])
        with pytest.raises(StorageError, match="no FINAL_RECAP.jpg to send"):
            store.publish("job-m", tmp_path / "a", [MP4, "FINAL_RECAP.jpg"])
        assert store.record("job-m") == record


def test_fetch_downloads_a_source_whole(s3, tmp_path):
    data = os.urandom(1 << 20)
    s3.client.put_object(Bucket=s3.bucket, Key="sources/clip one.mp4", Body=data)
    dest = tmp_path / "in" / "source.mp4"
    dest.parent.mkdir()
    assert fetch(f"s3://{s3.bucket}/sources/clip one.mp4", dest) == dest
    assert dest.read_bytes() == data
    assert os.listdir(dest.parent) == ["source.mp4"]


@pytest.mark.parametrize(
    "env, key, error, text",
    [
        ({}, "sources/none.mp4", MissingObject, "cannot read s3://{bucket}/sources/none.mp4: no such object"),
        ({"AWS_SECRET_ACCESS_KEY": "wrong-secret-not-shown"}, "sources/a.mp4", DownloadError,
         "cannot read s3://{bucket}/sources/a.mp4: credentials refused (the secret key does not match)"),
        ({"AWS_ACCESS_KEY_ID": "unknown-key-not-shown"}, "sources/a.mp4", DownloadError,
         "cannot read s3://{bucket}/sources/a.mp4: credentials refused (unknown access key)"),
    ],
)  # fmt: skip
def test_fetch_failures_name_the_url_and_the_reason_not_the_secret(
    s3, tmp_path, monkeypatch, env, key, error, text
):
    s3.client.put_object(Bucket=s3.bucket, Key="sources/a.mp4", Body=b"a")
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    dest = tmp_path / "in" / "source.mp4"
    dest.parent.mkdir()
    with pytest.raises(error) as caught:
        fetch(f"s3://{s3.bucket}/{key}", dest)
    assert str(caught.value) == text.format(bucket=s3.bucket)
    assert SECRET not in str(caught.value) and "not-shown" not in str(caught.value)
    assert os.listdir(dest.parent) == []


def test_a_silent_store_times_out(tmp_path, monkeypatch):
    """A peer that takes the request and never answers: each try ends at the read timeout,
    and the tries are bounded."""
    import montavo.storage as storage

    peer = RawPeer(lambda conn, request: peer.stop.wait(30))
    try:
        monkeypatch.setattr(storage, "READ_TIMEOUT", 0.5)
        monkeypatch.setattr(storage, "ATTEMPTS", 2)
        monkeypatch.setitem(storage.TRANSFER, "num_download_attempts", 2)
        monkeypatch.setenv("MONTAVO_S3_ENDPOINT", peer.origin)
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", "key")
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "secret")
        monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
        started = time.monotonic()
        with pytest.raises(DownloadError, match="the store sent nothing for 0.5 s"):
            fetch("s3://bkt/sources/a.mp4", tmp_path / "a.mp4")
        assert time.monotonic() - started < 10
        assert peer.requests == 2 * 2
    finally:
        peer.close()


UPLOAD = """
import sys
from pathlib import Path
import montavo.storage as storage
storage.TRANSFER = {{"multipart_threshold": {threshold}, "multipart_chunksize": 5 << 20,
                    "max_concurrency": 1}}
print("uploading", flush=True)
storage.Store.parse(sys.argv[1]).publish("job-k", Path(sys.argv[2]), ["FINAL_RECAP.mp4"])
print("published", flush=True)
"""


@pytest.mark.parametrize(
    "size, threshold, kill_after",
    [
        (6 << 20, 64 << 20, 3 << 20),  # one PUT, half sent
        (24 << 20, 8 << 20, 8 << 20),  # multipart: the first part stored, the second on its way
    ],
)
def test_an_upload_killed_midway_leaves_the_old_result_or_nothing(
    s3, tmp_path, size, threshold, kill_after
):
    old = b"old result " * 1000
    with Store.parse(s3.root) as store:
        result_folder(tmp_path / "old", "job-k", {MP4: old, "FINAL_RECAP.srt": b"old"})
        store.publish("job-k", tmp_path / "old", [MP4, "FINAL_RECAP.srt"])
        folder = tmp_path / "new"
        result_folder(folder, "job-k", {})
        with open(folder / MP4, "wb") as f:
            f.write(os.urandom(1 << 20) * (size >> 20))

        relay = SlowRelay(int(s3.endpoint.rsplit(":", 1)[1]), rate=8 << 20)
        # The montavo endpoint wins over AWS_ENDPOINT_URL, which names the server itself.
        env = python_env() | {"MONTAVO_S3_ENDPOINT": relay.origin}
        code = textwrap.dedent(UPLOAD.format(threshold=threshold))
        child = subprocess.Popen([sys.executable, "-c", code, s3.root, str(folder)], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
        try:
            deadline = time.monotonic() + 60
            while relay.sent < kill_after and child.poll() is None:
                assert time.monotonic() < deadline, "the upload did not get going"
                time.sleep(0.02)
            assert child.poll() is None, child.communicate()
            os.kill(child.pid, signal.SIGKILL)
            out, err = child.communicate(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate(timeout=30)
            relay.close()
        assert out == "uploading\n", err
        assert child.returncode == -signal.SIGKILL

        # The old record went first; the old video is whole or the new one is absent.
        assert store.record("job-k") is None
        assert store.ids() == []
        assert store.sizes("job-k") == {MP4: len(old)}
        with store.open("job-k", MP4) as body:
            assert body.read() == old


def test_the_client_loads_only_when_a_store_is_used():
    done = run_child(
        textwrap.dedent("""
        import sys
        from montavo.storage import Store, StorageError
        store = Store.parse("s3://bkt/runs")
        print(store.url("job-1", "FINAL_RECAP.mp4"), "boto3" in sys.modules)
        class Hide:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("boto3", "botocore"):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        sys.meta_path.insert(0, Hide())
        try:
            store.sizes("job-1")
        except StorageError as exc:
            print(exc)
        """)
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "s3://bkt/runs/job-1/FINAL_RECAP.mp4 False",
        "s3:// roots need boto3: pip install 'montavo[s3]'",
    ]


def test_recap_writes_its_result_to_a_bucket_and_reads_its_source_from_one(s3, tmp_path):
    from conftest import MONTAVO, make_video, need_programs, probe

    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    s3.client.upload_file(str(make_video(tmp_path / "film.mp4")), s3.bucket, "in/film.mp4")
    segments = tmp_path / "segments.json"
    segments.write_text(json.dumps([{"start": "0", "end": "2", "voiceover": "From a bucket."}]))
    run = subprocess.run([*MONTAVO, "recap", f"s3://{s3.bucket}/in/film.mp4", str(segments),
                          "--out", f"s3://{s3.bucket}/shorts/film", "--no-cover"],
                         capture_output=True, text=True, env=python_env(), timeout=180)  # fmt: skip
    assert run.returncode == 0, run.stderr
    url = f"s3://{s3.bucket}/shorts/film/FINAL_RECAP.mp4"
    assert run.stdout.splitlines()[-1] == f"montavo: recap written to {url}"
    assert sorted(keys(s3, "shorts/film/")) == [f"shorts/film/{n}" for n in (MP4, "job.json")]
    s3.client.download_file(s3.bucket, f"shorts/film/{MP4}", str(tmp_path / "got.mp4"))
    video = probe(tmp_path / "got.mp4")["streams"]["video"]
    assert (video["width"], video["height"]) == (1080, 1920)
    missing = subprocess.run([*MONTAVO, "recap", f"s3://{s3.bucket}/in/none.mp4", str(segments),
                              "--out", str(tmp_path / "out")], capture_output=True, text=True,
                             env=python_env(), timeout=120)  # fmt: skip
    assert missing.returncode == 1 and f"s3://{s3.bucket}/in/none.mp4" in missing.stderr
    assert SECRET not in missing.stderr
