"""The recap's speech client: every narration spoken at once (within a bound), retried when the
service is briefly unable, and kept on disk so that a re-run asks for nothing already spoken.

Two protocols: ``montavo`` (``POST /api/generate-audio-frontend``, the audio as a base64 data
URL in JSON, and with it, when the service knows them, when each word is spoken) and ``openai``
(``POST /v1/audio/speech``, the audio bytes themselves). Word times are kept beside the audio
(``voice_N.words.json``), and read with ``words_of``.
"""

from __future__ import annotations

import base64
import binascii
import email.utils
import hashlib
import json
import logging
import os
import random
import re
import shutil
import tempfile
import threading
from collections.abc import Callable, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from datetime import UTC, datetime
from pathlib import Path

import requests

from .errors import SpeechError

__all__ = ["PROTOCOLS", "default_cache_dir", "speak_all", "words_of"]

log = logging.getLogger(__name__)

PROTOCOLS = {"montavo": "/api/generate-audio-frontend", "openai": "/v1/audio/speech"}
# The same rule as the native module's.
DATA_URL_PREFIX = re.compile(r"^data:audio/.+;base64,")
# A Retry-After longer than this is the service's wish, not ours to wait for.
MAX_RETRY_AFTER = 30.0
# How often the calling thread looks at the caller's cancel event.
CANCEL_POLL = 0.05
DETAIL_LIMIT = 200
CACHE_VERSION = 2  # 2: word times kept beside the audio
# The longest list of word times read from an answer: one per character at most.
MAX_WORDS = 5000

WordStarts = list[tuple[int, float]]  # (the word's first character in the text, seconds)


def _words_file(audio: Path) -> Path:
    return audio.with_name(audio.stem + ".words.json")


def words_of(audio: Path) -> WordStarts | None:
    """The word starts the service gave with ``audio``, or None when it gave none."""
    try:
        data = json.loads(_words_file(audio).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return [(int(i), float(t)) for i, t in data]


def _read_words(data: object, text: str) -> WordStarts | None:
    """The ``words`` member of an answer: [{"index": N, "start": SECONDS}, ...], indices into
    the text in code points. Anything else there is ignored: the times are a help, not the
    answer."""
    if not isinstance(data, list) or not data or len(data) > MAX_WORDS:
        return None
    out: WordStarts = []
    for w in data:
        index = w.get("index") if isinstance(w, dict) else None
        start = w.get("start") if isinstance(w, dict) else None
        if (isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < len(text)
                or isinstance(start, bool) or not isinstance(start, int | float)
                or not 0 <= start < 86400):  # fmt: skip
            return None
        out.append((index, float(start)))
    return out


def default_cache_dir() -> Path:
    """``$XDG_CACHE_HOME/montavo/speech``, or ``~/.cache/montavo/speech``."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    # The XDG rules say to ignore a relative path.
    root = Path(base) if os.path.isabs(base) else Path.home() / ".cache"
    return root / "montavo" / "speech"


class _Stopped(Exception):
    """A worker gave up because the call is over."""


def speak_all(
    texts: Sequence[str],
    *,
    voice: str,
    api: str,
    protocol: str = "montavo",
    workdir: Path,
    cache_dir: Path | None = None,
    max_parallel: int = 4,
    retries: int = 4,
    backoff: float = 0.5,
    timeout: float = 60.0,
    model: str = "tts-1",
    api_key: str | None = None,
    on_done: Callable[[int, bool], None] | None = None,
    cancel: threading.Event | None = None,
    service: str | None = None,
) -> list[Path]:
    """Speaks each text with ``voice`` and returns the audio files (``workdir/voice_N.mp3``),
    in the order of ``texts``.

    At most ``max_parallel`` requests are open at once. Connection errors, time-outs, 429 and
    5xx answers are retried up to ``retries`` times, after ``backoff`` seconds doubled each
    time (with jitter) or after the service's Retry-After on a 429 or 503. The first segment to
    fail for good stops the rest and is raised as ``SpeechError``. ``on_done(index, from_cache)``
    is called in the calling thread as each segment is ready. A set ``cancel`` stops the call
    with ``SpeechError("cancelled")``. ``service`` is the name the cache knows the service by
    (default: ``api``), for a service whose address changes from run to run.
    """
    if protocol not in PROTOCOLS:
        raise ValueError(f"protocol must be one of {', '.join(PROTOCOLS)}, not {protocol!r}")
    if max_parallel < 1 or retries < 0 or backoff < 0 or timeout <= 0:
        raise ValueError(
            "max_parallel must be at least 1, retries and backoff not negative, timeout positive"
        )
    for i, text in enumerate(texts):
        try:
            text.encode("utf-8")
        except UnicodeEncodeError as exc:
            raise SpeechError(
                f"the narration cannot be sent as UTF-8 (character {exc.start + 1})", i + 1
            ) from None
    if cancel is not None and cancel.is_set():
        raise SpeechError("cancelled")

    call = _Call(
        texts=list(texts),
        voice=voice,
        api=api.rstrip("/"),
        protocol=protocol,
        workdir=Path(workdir),
        cache_dir=_usable_cache_dir(cache_dir),
        retries=retries,
        backoff=backoff,
        timeout=timeout,
        model=model,
        api_key=api_key or None,
        service=service or api.rstrip("/"),
    )
    call.workdir.mkdir(parents=True, exist_ok=True)
    outputs = [call.workdir / f"voice_{i + 1}.mp3" for i in range(len(call.texts))]

    todo = []
    for i in range(len(call.texts)):
        if call.from_cache(i, outputs[i]):
            if on_done is not None:
                on_done(i, True)
        else:
            todo.append(i)
    if todo:
        call.run(todo, outputs, max_parallel, on_done, cancel)
    return outputs


def _usable_cache_dir(cache_dir: Path | None) -> Path | None:
    if cache_dir is None:
        return None
    try:
        Path(cache_dir).mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        # The cache only saves time: without it the narration is still spoken.
        log.warning("speech cache %s not usable, going without: %s", cache_dir, exc)
        return None
    return Path(cache_dir)


def _looks_like_audio(head: bytes) -> bool:
    """Whether the first bytes of a file start an audio container a service could send."""
    return (
        head.startswith((b"ID3", b"OggS", b"fLaC"))
        or (len(head) >= 2 and head[0] == 0xFF and head[1] & 0xE0 == 0xE0)  # MPEG/ADTS frame
        or (head.startswith(b"RIFF") and head[8:12] == b"WAVE")
    )


def _write_atomically(path: Path, data: bytes) -> None:
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise


def _put_words(audio: Path, words: WordStarts | None) -> None:
    """The word times beside ``audio``, or none there when there are none."""
    if words is None:
        _words_file(audio).unlink(missing_ok=True)
    else:
        _write_atomically(_words_file(audio), json.dumps(words).encode("ascii"))


def _retry_after(value: str | None) -> float | None:
    """Seconds from a Retry-After header (a number of seconds or an HTTP date), capped."""
    if not value:
        return None
    value = value.strip()
    try:
        seconds = float(value)
    except ValueError:
        try:
            when = email.utils.parsedate_to_datetime(value)
        except (TypeError, ValueError):
            return None
        if when.tzinfo is None:
            when = when.replace(tzinfo=UTC)
        seconds = (when - datetime.now(UTC)).total_seconds()
    if seconds != seconds:  # NaN
        return None
    return min(max(seconds, 0.0), MAX_RETRY_AFTER)


def _pause(stop: threading.Event, seconds: float) -> None:
    """Waits out a back-off; ends early, with _Stopped, when the call is over."""
    if stop.wait(seconds):
        raise _Stopped


class _Call:
    """One speak_all call: its settings, its cache and the workers' shared state."""

    def __init__(self, *, texts, voice, api, protocol, workdir, cache_dir, retries, backoff,
                 timeout, model, api_key, service) -> None:  # fmt: skip
        self.texts: list[str] = texts
        self.voice: str = voice
        self.api: str = api
        self.protocol: str = protocol
        self.workdir: Path = workdir
        self.cache_dir: Path | None = cache_dir
        self.retries: int = retries
        self.backoff: float = backoff
        self.timeout: float = timeout
        self.model: str = model
        self.api_key: str | None = api_key
        self.service: str = service
        self.url = api + PROTOCOLS[protocol]
        self.stop = threading.Event()
        # Held while a worker puts a finished file in place, so that once the call has set
        # `stop` under it, no abandoned worker writes into workdir any more.
        self.write_lock = threading.Lock()
        self._local = threading.local()
        self._sessions: list[requests.Session] = []
        self._sessions_lock = threading.Lock()

    # The cache

    def cache_path(self, i: int) -> Path | None:
        if self.cache_dir is None:
            return None
        key = [CACHE_VERSION, self.service, self.protocol, self.voice, self.texts[i]]
        if self.protocol == "openai":
            key.append(self.model)
        digest = hashlib.sha256(json.dumps(key, ensure_ascii=True).encode("ascii")).hexdigest()
        return self.cache_dir / f"{digest}.mp3"

    def from_cache(self, i: int, output: Path) -> bool:
        cached = self.cache_path(i)
        if cached is None:
            return False
        try:
            with open(cached, "rb") as f:
                head = f.read(12)
        except OSError:
            return False
        if not _looks_like_audio(head):
            log.info("speech cache entry %s is empty or damaged, speaking again", cached.name)
            return False
        words = words_of(cached)
        fd, tmp = tempfile.mkstemp(dir=output.parent, prefix=f".{output.name}.", suffix=".tmp")
        os.close(fd)
        try:
            # A copy, not a link: whatever later happens to the work file leaves the cache be.
            shutil.copyfile(cached, tmp)
            _put_words(output, words)
            os.replace(tmp, output)
        except BaseException:
            Path(tmp).unlink(missing_ok=True)
            raise
        return True

    def to_cache(self, i: int, audio: bytes, words: WordStarts | None) -> None:
        cached = self.cache_path(i)
        if cached is None or not _looks_like_audio(audio[:12]):
            return
        try:
            # The times first: an entry's audio is what makes it an entry.
            _put_words(cached, words)
            _write_atomically(cached, audio)
        except OSError as exc:
            log.warning("could not keep segment %d in the speech cache: %s", i + 1, exc)

    # The requests

    def _session(self) -> requests.Session:
        session = getattr(self._local, "session", None)
        if session is None:
            session = self._local.session = requests.Session()
            with self._sessions_lock:
                self._sessions.append(session)
        return session

    def _request(self, i: int) -> tuple[dict, dict[str, str]]:
        text = self.texts[i]
        if self.protocol == "montavo":
            # The headers the native client sends, in case a real service looks at them.
            headers = {
                "accept": "*/*",
                "origin": self.api,
                "referer": self.api + "/text-to-speech/",
                "user-agent": "Mozilla/5.0",
            }
            return {"text": text, "voice": self.voice}, headers
        body = {"model": self.model, "input": text, "voice": self.voice, "response_format": "mp3"}
        headers = {"accept": "audio/mpeg, */*"}
        if self.api_key:
            headers["authorization"] = f"Bearer {self.api_key}"
        return body, headers

    def _redact(self, message: str) -> str:
        # A service may quote the key back in its error text.
        if self.api_key:
            message = message.replace(self.api_key, "[api key]")
        return message

    def _detail(self, response: requests.Response) -> str:
        """The service's own error text, when it sent a JSON error."""
        try:
            data = response.json()
        except ValueError:
            return ""
        error = data.get("error") if isinstance(data, dict) else None
        if isinstance(error, dict):  # the OpenAI shape
            error = error.get("message")
        if not isinstance(error, str) or not error.strip():
            return ""
        error = " ".join(error.split())
        if len(error) > DETAIL_LIMIT:
            error = error[: DETAIL_LIMIT - 3] + "..."
        return f": {error}"

    def _audio(self, i: int, response: requests.Response) -> tuple[bytes, WordStarts | None]:
        """The audio of a 200 answer, and its word times if it has them; anything else in a
        200 is a lasting fault."""
        words = None
        if self.protocol == "openai":
            audio = response.content
        else:
            try:
                data = response.json()
            except ValueError:
                raise SpeechError("the speech service answered 200 without JSON", i + 1) from None
            audio_data = data.get("audio_data") if isinstance(data, dict) else None
            if not isinstance(audio_data, str):
                raise SpeechError("the speech service answered 200 without audio_data", i + 1)
            try:
                audio = base64.b64decode(DATA_URL_PREFIX.sub("", audio_data), validate=True)
            except (binascii.Error, ValueError):
                raise SpeechError(
                    "the speech service answered 200 with audio_data that is not base64", i + 1
                ) from None
            words = _read_words(data.get("words"), self.texts[i])
        if not audio:
            raise SpeechError("the speech service answered 200 with no audio", i + 1)
        return audio, words

    def fetch(self, i: int) -> tuple[bytes, WordStarts | None]:
        """One segment's audio, with retries; raises SpeechError when it cannot be had."""
        body, headers = self._request(i)
        attempts = self.retries + 1
        for attempt in range(attempts):
            if self.stop.is_set():
                raise _Stopped
            wait_for: float | None = None
            try:
                response = self._session().post(
                    self.url, json=body, headers=headers, timeout=self.timeout
                )
            except requests.Timeout:
                problem = f"the speech service at {self.api} did not answer in {self.timeout:g} s"
            except requests.ConnectionError as exc:
                problem = f"cannot reach the speech service at {self.api}: {type(exc).__name__}"
            except requests.exceptions.ChunkedEncodingError:
                problem = f"the speech service at {self.api} broke off its answer"
            except requests.RequestException as exc:
                # An invalid URL and the like: trying again changes nothing.
                raise SpeechError(self._redact(f"speech request failed: {exc}"), i + 1) from None
            else:
                status = response.status_code
                if status == 200:
                    return self._audio(i, response)
                problem = self._redact(
                    f"the speech service answered HTTP {status} for voice {self.voice!r}"
                    + self._detail(response)
                )
                response.close()
                if status != 429 and status < 500:
                    raise SpeechError(problem, i + 1, transient=False)
                if status in (429, 503):
                    wait_for = _retry_after(response.headers.get("Retry-After"))
            if attempt == attempts - 1:
                if attempts > 1:
                    problem += f" ({attempts} attempts)"
                raise SpeechError(problem, i + 1, transient=True)
            if wait_for is None:
                wait_for = self.backoff * 2**attempt * random.uniform(0.5, 1.5)
            log.debug("segment %d: %s; trying again in %.2f s", i + 1, problem, wait_for)
            _pause(self.stop, wait_for)
        raise AssertionError("unreachable")

    def speak(self, i: int, output: Path) -> None:
        audio, words = self.fetch(i)
        fd, tmp = tempfile.mkstemp(dir=output.parent, prefix=f".{output.name}.", suffix=".tmp")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(audio)
            with self.write_lock:
                if self.stop.is_set():
                    raise _Stopped
                _put_words(output, words)
                os.replace(tmp, output)
        finally:
            Path(tmp).unlink(missing_ok=True)
        self.to_cache(i, audio, words)

    def run(self, todo, outputs, max_parallel, on_done, cancel) -> None:
        pool = ThreadPoolExecutor(
            max_workers=min(max_parallel, len(todo)), thread_name_prefix="montavo-speech"
        )
        futures: dict[Future, int] = {pool.submit(self.speak, i, outputs[i]): i for i in todo}
        pending = set(futures)
        try:
            while pending:
                if cancel is not None and cancel.is_set():
                    raise SpeechError("cancelled")
                done, pending = wait(
                    pending,
                    timeout=CANCEL_POLL if cancel is not None else None,
                    return_when=FIRST_COMPLETED,
                )
                failed = [f for f in done if f.exception() is not None]
                for f in sorted(done, key=futures.__getitem__):
                    if f.exception() is None and on_done is not None:
                        on_done(futures[f], False)
                if failed:
                    # Others may have failed by now too: the first segment's fault is the one
                    # to report, whatever the order the answers came in.
                    failed += [
                        f for f in pending if f.done() and not f.cancelled() and f.exception()
                    ]
                    first = min(failed, key=futures.__getitem__)
                    raise first.exception()  # type: ignore[misc]
        finally:
            with self.write_lock:
                self.stop.set()
            # Requests in flight are abandoned, not awaited: each ends within its time-out
            # and, with `stop` set, writes nothing.
            pool.shutdown(wait=not pending, cancel_futures=True)
            with self._sessions_lock:
                for session in self._sessions:
                    session.close()
