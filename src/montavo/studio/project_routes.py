"""Projects, and a past job opened as one."""

from __future__ import annotations

from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import BaseRoute, Route

from ..options import BY_NAME, PAGE
from ..services._http import json_response
from .common import (
    _JOB_ID,
    Refused,
)
from .projects import ProjectError


class ProjectsArea:
    """Projects and past jobs opened as projects: a part of ``Studio``."""

    def project_routes(self) -> list[BaseRoute]:
        return [
            Route("/api/jobs/{id}/project", self._job_project, methods=["GET"]),
            Route("/api/projects", self._project_list, methods=["GET"]),
            Route("/api/projects", self._guarded(self._project_new), methods=["POST"]),
            Route("/api/projects/{id}", self._project, methods=["GET"]),
            Route("/api/projects/{id}", self._guarded(self._project_save), methods=["POST"]),
            Route(
                "/api/projects/{id}/duplicate",
                self._guarded(self._project_duplicate),
                methods=["POST"],
            ),  # fmt: skip
            Route(
                "/api/projects/{id}/delete", self._guarded(self._project_delete), methods=["POST"]
            ),  # fmt: skip
        ]

    async def _project_list(self, request: Request) -> Response:
        return json_response(200, {"projects": await run_in_threadpool(self.projects.all)})

    async def _project(self, request: Request) -> Response:
        try:
            project = await run_in_threadpool(self.projects.get, request.path_params["id"])
        except ProjectError as exc:
            return self._refusal(Refused(exc.status, str(exc)))
        return json_response(200, project)

    async def _project_new(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, "a project must be a JSON object")
        return json_response(201, await run_in_threadpool(self.projects.save, None, body))

    async def _project_save(self, request: Request, body: Any) -> Response:
        if not isinstance(body, dict):
            raise Refused(400, "a project must be a JSON object")
        project_id = request.path_params["id"]
        return json_response(200, await run_in_threadpool(self.projects.save, project_id, body))

    async def _project_duplicate(self, request: Request, body: Any) -> Response:
        project = await run_in_threadpool(self.projects.duplicate, request.path_params["id"])
        return json_response(201, project)

    async def _project_delete(self, request: Request, body: Any) -> Response:
        await run_in_threadpool(self.projects.delete, request.path_params["id"])
        return json_response(200, {"deleted": request.path_params["id"]})

    def _record(self, job_id: str) -> dict | None:
        from ..jobs.runner import read_record

        if self.store is not None:
            return self.store.record(job_id)
        return read_record(self.out_root / job_id)

    async def _job_project(self, request: Request) -> Response:
        """A past job as a project to edit: its video, segments and the page's settings."""
        job_id = request.path_params["id"]
        record = None
        if _JOB_ID.fullmatch(job_id):
            record = await run_in_threadpool(self._record, job_id)
        job = record.get("job") if isinstance(record, dict) else None
        if not isinstance(job, dict):
            return json_response(404, self.error_body("no such job, or it keeps no segments"))
        # Only a list the record holds: a path it names may lead anywhere on this machine.
        segments = job.get("segments")
        if not isinstance(segments, list):
            segments = []
        options = {}
        for key, value in (job.get("options") or {}).items():
            option = BY_NAME.get(key)
            if option is None or PAGE not in option.where:
                continue
            if option.kind == "path" and isinstance(value, str):
                value = self._shown_source(value)
            options[key] = value
        return json_response(200, {"name": f"job {job_id[:8]}", "job": job_id,
                                   "source": self._shown_source(job.get("source")),
                                   "segments": segments, "options": options})  # fmt: skip
