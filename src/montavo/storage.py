"""Results and sources in an S3-compatible object store, for roots written ``s3://BUCKET/PREFIX``.

A job's result lives under ``PREFIX/<job id>/``: the files of its folder and its record,
``job.json``, which is written last. A reader takes a result as present only when ``job.json``
is there and says ``"state": "done"``; each object appears whole or not at all (S3's own rule for
a PUT and a completed multipart upload), so a reader never sees half a file.

The client is boto3 (the ``montavo[s3]`` extra), loaded only when an ``s3://`` root is used. It
takes credentials, region, profile and endpoint from the places every AWS tool reads
(``AWS_ACCESS_KEY_ID``, ``AWS_PROFILE``, ``AWS_ENDPOINT_URL_S3``, ...); ``MONTAVO_S3_ENDPOINT``
names the endpoint of an S3-compatible store and wins over ``AWS_ENDPOINT_URL``.
"""

from __future__ import annotations

import contextlib
import ipaddress
import json
import mimetypes
import os
import re
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from .errors import DownloadError, InputError, RecapError

SCHEME = "s3://"
RECORD = "job.json"
ENDPOINT = "MONTAVO_S3_ENDPOINT"
CONNECT_TIMEOUT = 10.0
READ_TIMEOUT = 60.0
ATTEMPTS = 5
CHUNK = 1 << 16
# Parts of 16 MiB fit a result of up to 160 GB in S3's 10,000 parts; four in flight bound the
# memory to 64 MiB. A download cut mid-body is tried again by the transfer, not by the client's
# retries, so its tries multiply theirs: kept few, a silent store ends a fetch in minutes, not in
# half an hour. The classic transfer, as the CRT one (which boto3 picks on some hosts) ignores
# part of these.
TRANSFER = {"multipart_threshold": 64 << 20, "multipart_chunksize": 16 << 20, "max_concurrency": 4,
            "num_download_attempts": 2, "preferred_transfer_client": "classic"}  # fmt: skip

# The same rule as a job's id, so a job's folder name is a key's segment as it is.
_ID = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,63}")
_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,127}")
_BUCKET = re.compile(r"[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]")
_RANGE = re.compile(r"bytes=(\d*)-(\d*)")
_USERINFO = re.compile(r"//[^/@\s]*@")
_TYPES = {".mp4": "video/mp4", ".jpg": "image/jpeg", ".srt": "application/x-subrip",
          ".vtt": "text/vtt", ".json": "application/json"}  # fmt: skip
# What the store's error codes mean to a user; any other code is shown as it is.
_REASONS = {
    "NoSuchKey": "no such object", "404": "no such object", "NotFound": "no such object",
    "NoSuchBucket": "no such bucket", "AccessDenied": "access refused", "403": "access refused",
    "Forbidden": "access refused", "AllAccessDisabled": "access refused",
    "InvalidAccessKeyId": "credentials refused (unknown access key)",
    "SignatureDoesNotMatch": "credentials refused (the secret key does not match)",
    "ExpiredToken": "credentials refused (the session token has expired)",
    "InvalidToken": "credentials refused (the session token is not valid)",
    "InvalidRange": "the range is outside the object", "SlowDown": "the store is overloaded",
}  # fmt: skip
_MISSING = {"NoSuchKey", "404", "NotFound", "NoSuchBucket"}


class StorageError(RecapError):
    """A result could not be written to the object store, or the store could not be used."""


class MissingObject(DownloadError):
    """The object (or its bucket) is not in the store."""


class RangeNotSatisfiable(DownloadError):
    """A byte range that starts past the object's end; ``size`` is the object's length, for an
    HTTP 416 answer's ``Content-Range: bytes */size``."""

    def __init__(self, message: str, size: int | None) -> None:
        self.size = size
        super().__init__(message)


def is_remote(root: str | os.PathLike[str]) -> bool:
    """Whether ``root`` is an object store's address (``s3://...``), not a local folder."""
    return isinstance(root, str) and root[: len(SCHEME)].lower() == SCHEME


def _split(address: str) -> tuple[str, str]:
    if not is_remote(address):
        raise InputError(f"{address!r} is not an s3:// address (write s3://BUCKET/PREFIX)")
    bucket, _, rest = address[len(SCHEME) :].partition("/")
    if not bucket:
        raise InputError(f"{address!r} names no bucket (write s3://BUCKET/PREFIX)")
    if (
        not _BUCKET.fullmatch(bucket)
        or ".." in bucket
        or bucket.startswith(("xn--", "sthree-"))
        or bucket.endswith(("-s3alias", "--ol-s3"))
        or _is_ip(bucket)
    ):
        raise InputError(
            f"{bucket!r} is not a valid bucket name: 3 to 63 lowercase letters, digits, '.' or "
            "'-', starting and ending with a letter or digit, not shaped like an IP address"
        )
    return bucket, rest


def _is_ip(name: str) -> bool:
    try:
        ipaddress.IPv4Address(name)
    except ValueError:
        return False
    return True


def _check(kind: str, value: str, pattern: re.Pattern[str]) -> str:
    if not isinstance(value, str) or not pattern.fullmatch(value):
        raise InputError(
            f"{kind} {value!r} must be letters, digits, '.', '_' or '-', not starting with "
            "'.' or '-'"
        )
    return value


def _cause(exc: BaseException) -> BaseException:
    """The client's own error behind boto3's transfer errors, which wrap it."""
    from botocore.exceptions import BotoCoreError, ClientError

    seen = 0
    while not isinstance(exc, ClientError | BotoCoreError) and seen < 10:
        inner = getattr(exc, "last_exception", None) or exc.__cause__ or exc.__context__
        if inner is None:
            break
        exc, seen = inner, seen + 1
    return exc


def _code(exc: BaseException) -> str:
    response = getattr(_cause(exc), "response", None) or {}
    return str(response.get("Error", {}).get("Code") or "")


def _reason(exc: BaseException) -> str:
    """A store failure in a few words, from its error code: never the request, its signature
    or the credentials."""
    from botocore import exceptions as be

    exc = _cause(exc)
    if isinstance(exc, be.ClientError):
        code = _code(exc)
        status = exc.response.get("ResponseMetadata", {}).get("HTTPStatusCode")
        return _REASONS.get(code) or f"{code or 'error'} (HTTP {status})"
    if isinstance(exc, be.NoCredentialsError):
        return "no credentials (set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or AWS_PROFILE)"
    if isinstance(exc, be.EndpointConnectionError | be.ConnectTimeoutError):
        return "the store could not be reached"
    if isinstance(exc, be.ReadTimeoutError):
        return f"the store sent nothing for {READ_TIMEOUT:g} s"
    return _USERINFO.sub("//", str(exc)) or type(exc).__name__


def _store_failure(exc: BaseException) -> bool:
    if isinstance(exc, RecapError):
        return False  # ours already, perhaps that boto3 is missing
    from boto3.exceptions import Boto3Error
    from botocore.exceptions import BotoCoreError, ClientError
    from s3transfer.exceptions import RetriesExceededError

    return isinstance(exc, BotoCoreError | ClientError | Boto3Error | RetriesExceededError)


def _read_error(url: str, exc: BaseException) -> DownloadError:
    kind = MissingObject if _code(exc) in _MISSING else DownloadError
    return kind(f"cannot read {url}: {_reason(exc)}")


@contextlib.contextmanager
def _reading(url: str) -> Iterator[None]:
    try:
        yield
    except Exception as exc:
        if not _store_failure(exc):
            raise
        raise _read_error(url, exc) from None


@contextlib.contextmanager
def _writing(url: str) -> Iterator[None]:
    try:
        yield
    except Exception as exc:
        if not _store_failure(exc):
            raise
        raise StorageError(f"cannot write {url}: {_reason(exc)}") from None


def _content_type(name: str) -> str:
    suffix = os.path.splitext(name)[1].lower()
    return _TYPES.get(suffix) or mimetypes.guess_type(name)[0] or "application/octet-stream"


def _make_client() -> Any:
    try:
        import boto3
        from botocore.config import Config
    except ModuleNotFoundError as exc:
        if exc.name not in ("boto3", "botocore"):
            raise
        raise StorageError("s3:// roots need boto3: pip install 'montavo[s3]'") from None
    endpoint = os.environ.get(ENDPOINT) or None
    custom = endpoint or os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL")
    config = Config(
        connect_timeout=CONNECT_TIMEOUT,
        read_timeout=READ_TIMEOUT,
        retries={"mode": "standard", "total_max_attempts": ATTEMPTS},
        # S3-compatible stores know no virtual hosts for their buckets.
        s3={"addressing_style": "path"} if custom else None,
        # Some stores send the whole object's checksum with a byte range, which then never
        # matches; S3 itself sends none with a range, so checking buys little.
        response_checksum_validation="when_required",
    )
    try:
        return boto3.session.Session().client("s3", endpoint_url=endpoint, config=config)
    except Exception as exc:
        if not isinstance(exc, ValueError) and not _store_failure(exc):
            raise
        raise StorageError(f"cannot use the object store: {_reason(exc)}") from None


class Body:
    """An object's bytes as a stream, with what an HTTP answer says of them. Iterating yields
    chunks and closes the stream at its end; ``close`` releases the connection whenever the
    answer ends (sent whole or not), and may be called more than once.

    Served by Starlette::

        body = store.open(job_id, name, range=request.headers.get("range"))
        StreamingResponse(body, status_code=body.status, headers=body.headers)

    with ``body.close`` called once the response has ended, however it ended (a client gone
    mid-answer skips a ``BackgroundTask``). A range the object cannot satisfy raises
    ``RangeNotSatisfiable``, a missing object ``MissingObject``.
    """

    def __init__(self, stream: Any, url: str, response: dict[str, Any]) -> None:
        self._stream = stream
        self.url = url
        self.length: int = int(response["ContentLength"])
        self.content_range: str | None = response.get("ContentRange") or None
        # A store that ignored the range sends the whole object, and says so by no range.
        self.status = 206 if self.content_range else 200
        total = (self.content_range or "").rpartition("/")[2]
        self.size = int(total) if total.isdigit() else self.length
        self.content_type: str = response.get("ContentType") or _content_type(url)
        self.etag: str | None = response.get("ETag")

    @property
    def headers(self) -> dict[str, str]:
        headers = {"content-length": str(self.length), "content-type": self.content_type,
                   "accept-ranges": "bytes"}  # fmt: skip
        if self.content_range:
            headers["content-range"] = self.content_range
        if self.etag:
            headers["etag"] = self.etag if self.etag.startswith('"') else f'"{self.etag}"'
        return headers

    def __iter__(self) -> Iterator[bytes]:
        try:
            with _reading(self.url):
                yield from self._stream.iter_chunks(CHUNK)
        finally:
            self.close()

    def read(self) -> bytes:
        """All the bytes at once, for small objects."""
        return b"".join(self)

    def close(self) -> None:
        self._stream.close()

    def __enter__(self) -> Body:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Store:
    """One ``s3://BUCKET/PREFIX`` root of job results. Its client is made on first use and
    closed by ``close`` (or by leaving a ``with`` block); the store is safe to share between
    threads."""

    def __init__(self, bucket: str, prefix: str = "") -> None:
        self.bucket = bucket
        self.prefix = prefix
        self._client: Any = None
        self._lock = threading.Lock()

    @classmethod
    def parse(cls, root: str | os.PathLike[str]) -> Store:
        """The store of ``s3://BUCKET/PREFIX``; the prefix may be empty or end with '/'."""
        root = os.fspath(root)
        bucket, rest = _split(root)
        prefix = rest[:-1] if rest.endswith("/") and rest != "/" else rest
        if prefix:
            parts = prefix.split("/")
            if "" in parts:
                raise InputError(f"{root!r}: the prefix has an empty part ('//')")
            if any(p in (".", "..") for p in parts):
                raise InputError(f"{root!r}: the prefix must not contain '.' or '..' parts")
            prefix += "/"
        return cls(bucket, prefix)

    @property
    def root(self) -> str:
        return f"{SCHEME}{self.bucket}/{self.prefix}"

    def __repr__(self) -> str:
        return f"Store({self.root!r})"

    def _key(self, job_id: str, name: str | None = None) -> str:
        folder = f"{self.prefix}{_check('job id', job_id, _ID)}/"
        return folder if name is None else folder + _check("file name", name, _NAME)

    def url(self, job_id: str, name: str | None = None) -> str:
        """``s3://BUCKET/PREFIX/<id>/``, or the address of one of its files."""
        return f"{SCHEME}{self.bucket}/{self._key(job_id, name)}"

    def _s3(self) -> Any:
        with self._lock:
            if self._client is None:
                self._client = _make_client()
            return self._client

    def close(self) -> None:
        with self._lock:
            client, self._client = self._client, None
        if client is not None:
            client.close()

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _objects(self, prefix: str) -> Iterator[dict[str, Any]]:
        pages = self._s3().get_paginator("list_objects_v2")
        for page in pages.paginate(Bucket=self.bucket, Prefix=prefix):
            yield from page.get("Contents", ())

    def _listing(self, job_id: str) -> dict[str, int]:
        folder = self._key(job_id)
        found = {}
        for entry in self._objects(folder):
            name = entry["Key"][len(folder) :]
            if name and "/" not in name:
                found[name] = int(entry["Size"])
        return found

    def publish(self, job_id: str, folder: Path, names: list[str]) -> None:
        """Uploads the named files of ``folder`` to ``PREFIX/<id>/``, then its ``job.json``.
        The old record goes first and files of an older result not among ``names`` go too, so
        no reader sees an old record beside new files, or old files beside a new record."""
        folder = Path(folder)
        names = [_check("file name", n, _NAME) for n in dict.fromkeys(names) if n != RECORD]
        missing = [n for n in [*names, RECORD] if not (folder / n).is_file()]
        if missing:
            raise StorageError(f"cannot publish job {job_id}: no {', '.join(missing)} to send")
        s3 = self._s3()
        with _writing(self.url(job_id, RECORD)):
            s3.delete_object(Bucket=self.bucket, Key=self._key(job_id, RECORD))
        with _writing(self.url(job_id)):
            stale = set(self._listing(job_id)) - set(names) - {RECORD}
        for name in sorted(stale):
            with _writing(self.url(job_id, name)):
                s3.delete_object(Bucket=self.bucket, Key=self._key(job_id, name))
        from boto3.s3.transfer import TransferConfig

        transfer = TransferConfig(**TRANSFER)
        for name in [*names, RECORD]:
            with _writing(self.url(job_id, name)):
                s3.upload_file(str(folder / name), self.bucket, self._key(job_id, name),
                               ExtraArgs={"ContentType": _content_type(name)},
                               Config=transfer)  # fmt: skip

    def record(self, job_id: str) -> dict | None:
        """The stored ``job.json``, or None when there is none or it is not a JSON object.
        A store that cannot be read raises ``DownloadError``."""
        try:
            with self.open(job_id, RECORD) as body:
                data = body.read()
        except MissingObject:
            return None
        try:
            record = json.loads(data)
        except ValueError:
            return None
        return record if isinstance(record, dict) else None

    def sizes(self, job_id: str) -> dict[str, int]:
        """The files stored under the job's id, with their sizes in bytes."""
        with _reading(self.url(job_id)):
            return self._listing(job_id)

    def open(self, job_id: str, name: str, range: str | None = None) -> Body:
        """One stored file as a stream (see ``Body``). ``range`` is an HTTP ``Range`` value; a
        single range (``bytes=0-99``, ``bytes=100-``, ``bytes=-500``) is sent on, anything else
        is ignored as HTTP allows, and the whole object comes back."""
        url = self.url(job_id, name)
        key = self._key(job_id, name)
        asked = {"Range": r} if (r := _one_range(range)) else {}
        s3 = self._s3()
        try:
            response = s3.get_object(Bucket=self.bucket, Key=key, **asked)
        except Exception as exc:
            if not _store_failure(exc):
                raise
            if not (asked and _code(exc) == "InvalidRange"):
                raise _read_error(url, exc) from None
            size = None
            try:
                size = int(s3.head_object(Bucket=self.bucket, Key=key)["ContentLength"])
            except Exception as again:
                if not _store_failure(again):
                    raise
            raise RangeNotSatisfiable(f"cannot read {url}: {_reason(exc)}", size) from None
        return Body(response["Body"], url, response)

    def ids(self) -> list[str]:
        """The ids of the jobs that have a ``job.json`` here, sorted."""
        found = []
        with _reading(self.root):
            for entry in self._objects(self.prefix):
                job_id, slash, name = entry["Key"][len(self.prefix) :].partition("/")
                if slash and name == RECORD and _ID.fullmatch(job_id):
                    found.append(job_id)
        return sorted(found)

    def remove(self, job_id: str) -> None:
        """Deletes every object under the job's id, its record first, so that a reader stops
        taking the result as present before any of its files goes."""
        s3 = self._s3()
        with _writing(self.url(job_id, RECORD)):
            s3.delete_object(Bucket=self.bucket, Key=self._key(job_id, RECORD))
        folder = self._key(job_id)
        with _writing(self.url(job_id)):
            keys = [entry["Key"] for entry in self._objects(folder)]
            for key in keys:
                s3.delete_object(Bucket=self.bucket, Key=key)

    # A distributed job's staging: files its machines hand each other, under the job's id where
    # no reader of results looks (a name with a '/' is no result's file), gone with the job.

    def _staged(self, job_id: str, ticket: str, name: str | None = None) -> str:
        folder = f"{self._key(job_id)}.stage/{_check('ticket', ticket, _NAME)}/"
        return folder if name is None else folder + _check("file name", name, _NAME)

    def stage(self, job_id: str, ticket: str, name: str, path: Path) -> None:
        """Uploads ``path`` to the staging of the job's try ``ticket`` as ``name``."""
        from boto3.s3.transfer import TransferConfig

        key = self._staged(job_id, ticket, name)
        with _writing(f"{SCHEME}{self.bucket}/{key}"):
            self._s3().upload_file(str(path), self.bucket, key,
                                   Config=TransferConfig(**TRANSFER))  # fmt: skip

    def unstage(self, job_id: str, ticket: str, name: str, dest: Path) -> Path:
        """Downloads ``name`` of the job's staging to ``dest``, renamed there once whole."""
        return self.fetch(f"{SCHEME}{self.bucket}/{self._staged(job_id, ticket, name)}", dest)

    def clear_stage(self, job_id: str, ticket: str) -> None:
        """Deletes the staging of the job's try ``ticket``."""
        folder = self._staged(job_id, ticket)
        with _writing(f"{SCHEME}{self.bucket}/{folder}"):
            for entry in list(self._objects(folder)):
                self._s3().delete_object(Bucket=self.bucket, Key=entry["Key"])

    def fetch(self, url: str, dest: Path) -> Path:
        """Downloads the object at ``s3://BUCKET/KEY`` (any bucket) to ``dest``, written under
        a temporary name beside it and renamed once whole."""
        bucket, key = _object(url)
        dest = Path(dest)
        tmp = dest.with_name(f".{dest.name}.{os.getpid()}.part")
        from boto3.s3.transfer import TransferConfig

        try:
            with _reading(url), open(tmp, "wb") as out:
                self._s3().download_fileobj(bucket, key, out, Config=TransferConfig(**TRANSFER))
            os.replace(tmp, dest)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                tmp.unlink()
            raise
        return dest


def _object(url: str) -> tuple[str, str]:
    bucket, key = _split(url)
    if not key:
        raise InputError(f"{url!r} names no object (write s3://BUCKET/KEY)")
    return bucket, key


def check_object(url: str) -> None:
    """Refuses an ``s3://`` source address that names no object or no valid bucket."""
    _object(url)


def bucket_of(url: str) -> str:
    """The bucket an ``s3://`` address names."""
    return _split(url)[0]


def _one_range(value: str | None) -> str | None:
    """A single byte range as the store takes it, or None for anything else."""
    m = _RANGE.fullmatch((value or "").strip())
    if not m or not (m[1] or m[2]) or (m[1] and m[2] and int(m[2]) < int(m[1])):
        return None
    return m[0]


def fetch(url: str, dest: Path) -> Path:
    """Downloads the source object at ``s3://BUCKET/KEY`` to ``dest`` (see ``Store.fetch``)."""
    bucket, _ = _object(url)
    with Store(bucket) as store:
        return store.fetch(url, dest)
