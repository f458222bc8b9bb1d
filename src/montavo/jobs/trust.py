"""What a job may make the process that runs it reach: the local files, the buckets, the web
and the services. A worker's operator decides; a job chooses among what is allowed, never
beyond, and a key goes only to the service it was configured for."""

from __future__ import annotations

import os
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

from ..errors import InputError
from ..options import BY_NAME

Web = Literal["off", "public", "any"]
WEB_CHOICES = ("off", "public", "any")
SERVICES = ("speech_api", "speech_protocol", "download_api", "download_site")


class NotAllowed(InputError):
    """A job that asks for more than its worker allows: it fails for good, in one line."""


@dataclass(frozen=True)
class Trust:
    """Where jobs may reach. ``media_root``: local files (sources, segments files, music, the
    cache folder) only under it, or anywhere when None and ``local`` holds; ``buckets``: the
    buckets ``s3://`` sources may come from (None: any); ``web``: http(s) sources not at all,
    to public addresses only (after DNS and on every redirect) or anywhere; ``services``: the
    speech and download origins a job may name besides this process's own (None: any).
    ``speech_key`` is sent to ``speech_api`` only."""

    media_root: Path | None = None
    local: bool = True
    buckets: frozenset[str] | None = None
    web: Web = "any"
    services: frozenset[str] | None = None
    speech_api: str | None = None
    speech_protocol: str | None = None
    download_api: str | None = None
    download_site: str | None = None
    speech_key: str | None = field(default=None, repr=False)

    @classmethod
    def of(
        cls,
        *,
        strict: bool,
        media_root: str | os.PathLike[str] | None = None,
        buckets: list[str] | None = None,
        web: Web | None = None,
        services: list[str] | None = None,
        speech_key: str | None = None,
        **own: str | None,
    ) -> Trust:
        """The settings as a command gives them. ``strict`` (a worker): what is not granted is
        refused (no local files without a media root, no bucket, no web, no other service);
        otherwise (``batch``) what is not restricted is allowed, as for ``recap`` itself."""
        root = None
        if media_root is not None:
            root = Path(os.path.realpath(Path(media_root).expanduser()))
            if not root.is_dir():
                raise InputError(f"the media root is not a folder: {media_root}")
        checked = {k: BY_NAME[k].check(v) for k, v in own.items() if v is not None}
        listed = None if services is None else frozenset(
            BY_NAME["speech_api"].check(s) for s in services)  # fmt: skip
        granted = frozenset() if strict else None  # what is not named: nothing, or anything
        return cls(
            media_root=root,
            local=root is not None or not strict,
            buckets=frozenset(buckets) if buckets is not None else granted,
            web=web or ("off" if strict else "any"),
            services=listed if listed is not None else granted,
            speech_key=speech_key or None,
            **checked,
        )

    def admit(self, job: dict) -> dict[str, Any]:
        """``recap``'s keywords for a job (as ``as_job`` returns it): its options, with this
        process's services where it names none, the key where it belongs, and how far a URL
        may lead. Raises ``NotAllowed`` for what the job may not do."""
        opts = {k: BY_NAME[k].check(v) for k, v in job["options"].items()}
        source = job["source"]
        parts = urllib.parse.urlsplit(source)
        scheme = parts.scheme.lower()
        uses_service = (opts.get("download_api") or self.download_api) is not None
        if scheme in ("http", "https"):
            if self.web == "off":
                raise NotAllowed("this worker takes no sources from the web; its operator "
                                 "allows them with --web-sources public")  # fmt: skip
        elif scheme == "s3":
            from ..storage import bucket_of

            bucket = bucket_of(source)
            if self.buckets is not None and bucket not in self.buckets:
                raise NotAllowed(f"this worker may not read the bucket {bucket!r}; its operator "
                                 "lists the ones it may with --bucket")  # fmt: skip
        else:
            local = urllib.parse.unquote(parts.path) if scheme == "file" else source
            self._local("video", local)
        if isinstance(job["segments"], str):
            self._local("segments file", job["segments"])
        for name, what in (("music", "music file"), ("cache_dir", "cache folder")):
            if opts.get(name) is not None:
                self._local(what, opts[name])
        own_speech = opts.get("speech_api") in (None, self.speech_api)
        self._service("speech service", opts.get("speech_api"), self.speech_api)
        self._service("download service", opts.get("download_api"), self.download_api)
        self._service("download site", opts.get("download_site"),
                      self.download_site or self.download_api)  # fmt: skip
        if opts.get("speech_api") is None and self.speech_api is not None:
            opts["speech_api"] = self.speech_api
        if own_speech and "speech_protocol" not in opts and self.speech_protocol is not None:
            opts["speech_protocol"] = self.speech_protocol
        if opts.get("download_api") is None and self.download_api is not None:
            opts["download_api"] = self.download_api
            if opts.get("download_site") is None and self.download_site is not None:
                opts["download_site"] = self.download_site
        key = self.speech_key if own_speech and self.speech_api is not None else None
        # Through a download service, the service fetches, under its own address check.
        public_only = self.web == "public" and not uses_service
        return opts | {"speech_key": key, "public_only": public_only}

    def _local(self, what: str, path: str | os.PathLike[str]) -> None:
        if not self.local:
            raise NotAllowed(f"this worker takes no local files (the {what} {path}); its "
                             "operator gives it a media folder with --media-root")  # fmt: skip
        if self.media_root is not None:
            # The real path, links followed, before anything is looked at: nothing outside the
            # folder is opened, nor its existence told.
            real = Path(os.path.realpath(Path(path).expanduser()))
            if not real.is_relative_to(self.media_root):
                raise NotAllowed(f"the {what} lies outside this worker's media folder: {path}")

    def _service(self, what: str, origin: str | None, own: str | None) -> None:
        if origin is None or origin == own or self.services is None or origin in self.services:
            return
        raise NotAllowed(f"this worker may not use the {what} at {origin}; its operator lists "
                         "the ones jobs may name with --allow-service")  # fmt: skip
