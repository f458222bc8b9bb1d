"""The studio's projects: what a creator is making (its video, segments and settings), kept on
the studio's machine as they edit, so that nothing is lost when the page goes away.

Each project is one JSON file, ``<id>.json`` in the projects folder, replaced whole on each
save (written beside it, then renamed over it), so a crash leaves the last save or the one
before, never half of one:

    {"id": ..., "name": ..., "source": ..., "segments": [...], "options": {...},
     "saved": <seconds since the epoch>, "revision": N}

``segments`` is the segments file's JSON, members the page does not edit included.

The list of projects is read from ``index``, beside them: each project's summary with the
file's identity (inode, time, size) when it was summed up. A file whose identity differs (saved
by another studio on the same folder, or by hand) is read again, so the list is never stale.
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


def _load(path: Path) -> Any:
    """A project's file, read whole."""
    return json.loads(path.read_text(encoding="utf-8"))


def _fresh_id() -> str:
    return "".join(secrets.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(12))


def _identity(stat: os.stat_result) -> list[int]:
    return [stat.st_ino, stat.st_mtime_ns, stat.st_size]


def _summary(project: dict) -> dict:
    segments = project.get("segments")
    return {
        "id": project["id"], "name": project.get("name"), "source": project.get("source"),
        "saved": project.get("saved"),
        "segments": len(segments) if isinstance(segments, list) else 0,
    }  # fmt: skip


class Projects:
    def __init__(self, folder: Path) -> None:
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self._lock = threading.Lock()
        self._index_path = folder / "index"
        self._index: dict[str, dict] | None = None  # id: {"file": identity, "summary": ...}

    def _read_index(self) -> dict[str, dict]:
        if self._index is None:
            try:
                kept = json.loads(self._index_path.read_text(encoding="utf-8"))
            except (OSError, ValueError):
                kept = None
            self._index = kept if isinstance(kept, dict) else {}
        return self._index

    def _write_index(self) -> None:
        part = self._index_path.with_name(f".index.{secrets.token_hex(4)}")
        try:
            part.write_text(json.dumps(self._index, ensure_ascii=False), encoding="utf-8")
            os.replace(part, self._index_path)
        except OSError:  # the index is only a shortcut: the next listing reads the files
            part.unlink(missing_ok=True)

    def _noted(self, path: Path, project: dict | None) -> None:
        """The index told of a project just written (or removed, for None)."""
        index = self._read_index()
        if project is None:
            index.pop(path.stem, None)
        else:
            try:
                index[path.stem] = {"file": _identity(path.stat()), "summary": _summary(project)}
            except OSError:
                index.pop(path.stem, None)
        self._write_index()

    def _path(self, project_id: object) -> Path:
        if not isinstance(project_id, str) or not _ID.fullmatch(project_id):
            raise ProjectError(404, "no such project")
        return self.folder / f"{project_id}.json"

    def get(self, project_id: str) -> dict:
        try:
            return _load(self._path(project_id))
        except (FileNotFoundError, ValueError):
            raise ProjectError(404, "no such project") from None

    def all(self) -> list[dict]:
        """Every project, the last saved first, without its segments: from the index, with
        only the files it does not know as they are now read whole."""
        with self._lock:
            index = self._read_index()
            fresh: dict[str, dict] = {}
            for path in self.folder.glob("*.json"):
                if not _ID.fullmatch(path.stem):
                    continue
                try:
                    identity = _identity(path.stat())
                except OSError:
                    continue
                known = index.get(path.stem)
                if isinstance(known, dict) and known.get("file") == identity:
                    fresh[path.stem] = known
                    continue
                try:
                    project = _load(path)
                except (OSError, ValueError):
                    continue
                if isinstance(project, dict) and project.get("id") == path.stem:
                    fresh[path.stem] = {"file": identity, "summary": _summary(project)}
            if fresh != index:
                self._index = fresh
                self._write_index()
        listed = [entry["summary"] for entry in fresh.values()]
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
                # Without it a save could not tell another page's edits from its own.
                if not isinstance(based, int) or isinstance(based, bool):
                    raise ProjectError(
                        400, "a project is saved with the revision it was made from: send "
                        "its 'revision' as a whole number"
                    )  # fmt: skip
                if based < revision:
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
            self._noted(path, project)
        return project

    def duplicate(self, project_id: str) -> dict:
        original = self.get(project_id)
        name = f"{original.get('name') or 'untitled'} (copy)"[:MAX_NAME]
        return self.save(None, original | {"name": name})

    def delete(self, project_id: str) -> None:
        with self._lock:
            path = self._path(project_id)
            try:
                path.unlink()
            except FileNotFoundError:
                raise ProjectError(404, "no such project") from None
            self._noted(path, None)


__all__ = ["ProjectError", "Projects"]
