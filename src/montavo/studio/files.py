"""The page, its files, the media and the results, and what the page lists."""

from __future__ import annotations

import os

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import FileResponse, Response
from starlette.routing import BaseRoute, Route

from ..errors import DownloadError
from ..options import description
from ..services._http import json_response
from ..storage import MissingObject, RangeNotSatisfiable
from .common import (
    _JOB_ID,
    _RESULT_NAME,
    STATIC,
    STATIC_FILES,
    Refused,
    _kind,
    _Stream,
    inside,
    list_media,
    result_type,
)
from .jobs import stored_files


class FilesArea:
    """The page and its files, the media and the results: a part of ``Studio``."""

    def file_routes(self) -> list[BaseRoute]:
        return [
            Route("/", self._page, methods=["GET"]),
            Route("/static/{name}", self._static, methods=["GET"]),
            Route("/media/{path:path}", self._media_file, methods=["GET"]),
            Route("/results/{id}/{name}", self._result_file, methods=["GET"]),
            Route("/api/media", self._media, methods=["GET"]),
            Route("/api/voices", self._voices_list, methods=["GET"]),
            Route("/api/options", self._options, methods=["GET"]),
        ]

    async def _page(self, request: Request) -> Response:
        html = (STATIC / "index.html").read_text(encoding="utf-8")
        html = html.replace("{{TOKEN}}", self.token)
        return Response(html, 200, {"cache-control": "no-store"},
                        media_type="text/html")  # fmt: skip

    async def _static(self, request: Request) -> Response:
        """The page's files, revalidated each time: the same file again is a 304. The tag is
        weak: the bytes sent differ as the answer is compressed or not."""
        import hashlib

        name = request.path_params["name"]
        if name not in STATIC_FILES:
            return json_response(404, self.error_body("not found"))
        types = {".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml"}
        media_type = types.get(os.path.splitext(name)[1], "application/octet-stream")
        content = await run_in_threadpool((STATIC / name).read_bytes)
        tag = f'W/"{hashlib.sha256(content).hexdigest()[:32]}"'
        headers = {"cache-control": "no-cache", "etag": tag}
        asked = request.headers.get("if-none-match", "")
        if tag in (t.strip() for t in asked.split(",")) or asked.strip() == "*":
            return Response(status_code=304, headers=headers)
        return Response(content, 200, headers, media_type=media_type)

    async def _media_file(self, request: Request) -> Response:
        try:
            path = inside(self.media_root, request.path_params["path"])
        except Refused as exc:
            return self._refusal(exc)
        if not path.is_file() or _kind(path.name) is None:
            return json_response(404, self.error_body("no such file"))
        return FileResponse(path)

    async def _result_file(self, request: Request) -> Response:
        job_id, name = request.path_params["id"], request.path_params["name"]
        if not _JOB_ID.fullmatch(job_id) or not _RESULT_NAME.fullmatch(name):
            return json_response(404, self.error_body("no such file"))
        if self.store is not None:
            return await self._stored_file(request, job_id, name)
        try:
            path = inside(self.out_root, f"{job_id}/{name}")
        except Refused as exc:
            return self._refusal(exc)
        if not path.is_file():
            return json_response(404, self.error_body("no such file"))
        return FileResponse(path, media_type=result_type(name))

    async def _stored_file(self, request: Request, job_id: str, name: str) -> Response:
        # Only the files of a whole result: its record is written last and lists them.
        assert self.store is not None
        if name not in await run_in_threadpool(stored_files, self.store, job_id):
            return json_response(404, self.error_body("no such file"))
        try:
            body = await run_in_threadpool(self.store.open, job_id, name,
                                           request.headers.get("range"))  # fmt: skip
        except RangeNotSatisfiable as exc:
            size = "*" if exc.size is None else exc.size
            return Response(status_code=416, headers={"Content-Range": f"bytes */{size}"})
        except MissingObject:
            return json_response(404, self.error_body("no such file"))
        except DownloadError:
            return json_response(502, self.error_body("the results' store cannot be read"))
        headers = body.headers | {"content-type": result_type(name)}
        return _Stream(body, body.close, status_code=body.status, headers=headers)

    async def _media(self, request: Request) -> Response:
        files = await run_in_threadpool(list_media, self.media_root)
        return json_response(200, {"root": self.media_root.name, "files": files})  # fmt: skip

    async def _options(self, request: Request) -> Response:
        return json_response(200, {"options": description()})

    async def _voices_list(self, request: Request) -> Response:
        # Each voice once, by its language's code (the page names the language), then the
        # natural voices by name; a hosted service's voices are not known here.
        listed = self._listed_voices + [v["name"] for v in self._natural]
        return json_response(200, {"voices": listed, "natural": self._natural,
                                   "default": "en-us"})  # fmt: skip
