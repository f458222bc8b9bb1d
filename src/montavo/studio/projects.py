"""The studio's projects: what a creator is making (its video, segments and settings), kept on
the studio's machine as they edit, so that nothing is lost when the page goes away.

Each project is one JSON file, ``<id>.json`` in the projects folder, replaced whole on each
save (written beside it, then renamed over it), so a crash leaves the last save or the one
before, never half of one:

    {"id": ..., "name": ..., "source": ..., "segments": [...], "options": {...},
     "saved": <seconds since the epoch>, "revision": N}

``segments`` is the segments file's JSON, members the page does not edit included.
"""

from __future__ import annotations

import json
import os
import re
import secrets
import threading
import time
from pathlib import Path
from typing import Any

_ID = re.compile(r"[a-z0-9]{12}")
MAX_PROJECTS = 1000
MAX_NAME = 200


class ProjectError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def _fresh_id() -> str:
    return "".join(secrets.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(12))


class Projects:
    def __init__(self, folder: Path) -> None:
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self._lock = threading.Lock()

    def _path(self, project_id: object) -> Path:
        if not isinstance(project_id, str) or not _ID.fullmatch(project_id):
            raise ProjectError(404, "no such project")
        return self.folder / f"{project_id}.json"

    def get(self, project_id: str) -> dict:
        try:
            return json.loads(self._path(project_id).read_text(encoding="utf-8"))
        except (FileNotFoundError, ValueError):
            raise ProjectError(404, "no such project") from None

    def all(self) -> list[dict]:
        """Every project, the last saved first, without its segments."""
        listed = []
        for path in self.folder.glob("*.json"):
            try:
                project = json.loads(path.read_text(encoding="utf-8"))
            except (OSError, ValueError):
                continue
            if not isinstance(project, dict) or project.get("id") != path.stem:
                continue
            segments = project.get("segments")
            listed.append({
                "id": project["id"], "name": project.get("name"),
                "source": project.get("source"), "saved": project.get("saved"),
                "segments": len(segments) if isinstance(segments, list) else 0,
            })  # fmt: skip
        return sorted(listed, key=lambda p: p.get("saved") or 0, reverse=True)

    def save(self, project_id: str | None, body: dict) -> dict:
        """The project written whole, as a new one when ``project_id`` is None. A save that
        was made from an older revision than the one kept is refused (another tab's edits)."""
        name, source = body.get("name"), body.get("source")
        segments, options = body.get("segments", []), body.get("options", {})
        if name is not None and (not isinstance(name, str) or len(name) > MAX_NAME):
            raise ProjectError(400, f"a project's name is text of at most {MAX_NAME} characters")
        if source is not None and not isinstance(source, str):
            raise ProjectError(400, "a project's source is a path in the media folder or a URL")
        if not isinstance(segments, list) or not isinstance(options, dict):
            raise ProjectError(400, "a project holds a list of segments and an object of options")
        with self._lock:
            if project_id is None:
                if sum(1 for _ in self.folder.glob("*.json")) >= MAX_PROJECTS:
                    raise ProjectError(
                        507, f"the studio keeps at most {MAX_PROJECTS} projects; delete some"
                    )
                project_id, revision = _fresh_id(), 0
            else:
                kept = self.get(project_id)
                revision = int(kept.get("revision") or 0)
                based = body.get("revision")
                if isinstance(based, int) and based < revision:
                    raise ProjectError(
                        409, "this project was saved from another page since; reload it to "
                        "see those changes"
                    )  # fmt: skip
            project: dict[str, Any] = {
                "id": project_id, "name": name or "untitled", "source": source,
                "segments": segments, "options": options, "saved": time.time(),
                "revision": revision + 1,
            }  # fmt: skip
            for key in ("job",):
                if isinstance(body.get(key), str):
                    project[key] = body[key]
            path = self._path(project_id)
            part = path.with_name(f".{path.name}.{secrets.token_hex(4)}")
            part.write_text(json.dumps(project, ensure_ascii=False), encoding="utf-8")
            os.replace(part, path)
        return project

    def duplicate(self, project_id: str) -> dict:
        original = self.get(project_id)
        name = f"{original.get('name') or 'untitled'} (copy)"[:MAX_NAME]
        return self.save(None, original | {"name": name})

    def delete(self, project_id: str) -> None:
        with self._lock:
            try:
                self._path(project_id).unlink()
            except FileNotFoundError:
                raise ProjectError(404, "no such project") from None


__all__ = ["ProjectError", "Projects"]
