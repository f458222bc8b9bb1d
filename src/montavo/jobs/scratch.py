"""Each user's private folder on this machine for the jobs' staged results and working files,
and the removal of what dead processes left there.

The folder is ``$TMPDIR/montavo-<uid>`` (``/var/tmp/montavo-<uid>`` without ``$TMPDIR``: on
disk, not in a RAM-backed ``/tmp``, since it holds downloaded sources and whole results), mode
700. A job's process works in ``work/<pid>.<start>.<boot id>.<host>/``, its own ``$TMPDIR`` while
it lasts, so the process that made a folder can be told alive or dead from its name alone: a pid
whose process is gone or started at another time, or a boot id not this boot's, is dead.
Results bound for a store are staged in ``staging/<id>/`` (see ``runner``).
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import socket
import stat
import tempfile
import uuid
from collections.abc import Callable, Iterator
from pathlib import Path

from ..errors import RecapError

_BOOT_ID = "/proc/sys/kernel/random/boot_id"
_GONE = ".gone-"  # a folder being removed: whoever finds one may finish the job


class UnsafeFolder(RecapError):
    """The private folder is not this user's alone: owned by another, open to others, or a
    link. It is refused, never used or changed."""


def place() -> Path:
    """Where the private folder goes: ``$TMPDIR``, else ``/var/tmp``."""
    return Path(os.environ.get("TMPDIR") or "/var/tmp")


def private() -> Path:
    """This user's private folder, made if missing; refused (``UnsafeFolder``) unless it is a
    folder (not a link) owned by this user with no access for others."""
    uid = os.geteuid()
    path = place() / f"montavo-{uid}"
    with contextlib.suppress(FileExistsError):
        os.mkdir(path, 0o700)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError as exc:
        what = "a link or not a folder" if os.path.islink(path) or path.exists() else "missing"
        raise UnsafeFolder(f"the private folder {path} is {what} ({exc.strerror}); remove it, "
                           "or set TMPDIR to a folder of this user's own") from None  # fmt: skip
    try:
        st = os.fstat(fd)
    finally:
        os.close(fd)
    if st.st_uid != uid:
        raise UnsafeFolder(f"the private folder {path} belongs to another user (uid {st.st_uid})"
                           "; remove it, or set TMPDIR to a folder of this user's own")  # fmt: skip
    if st.st_mode & 0o077:
        mode = f"{stat.S_IMODE(st.st_mode):o}"
        raise UnsafeFolder(f"the private folder {path} is open to other users (mode {mode}, "
                           "not 700); remove it or make it 700")  # fmt: skip
    return path


def _sub(name: str) -> Path:
    folder = private() / name
    with contextlib.suppress(FileExistsError):
        os.mkdir(folder, 0o700)
    return folder


def staging() -> Path:
    """The folder of staged jobs, ``<private>/staging``."""
    return _sub("staging")


def boot_id() -> str:
    try:
        return Path(_BOOT_ID).read_text().strip()
    except OSError:
        return "unknown"


def host() -> str:
    return re.sub(r"[^A-Za-z0-9.-]", "_", socket.gethostname())[:64] or "localhost"


def started(pid: int) -> str | None:
    """When the process started (clock ticks since boot), or None if there is none."""
    try:
        stat_line = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name, in parentheses, may hold spaces and parentheses itself.
    fields = stat_line.rsplit(")", 1)[1].split()
    return None if fields[0] in ("Z", "X") else fields[19]  # a zombie has ended


def name_of(pid: int) -> str:
    return f"{pid}.{started(pid) or 0}.{boot_id()}.{host()}"


def dead(name: str) -> str | None:
    """Why the process that named a working folder so is dead, or None: alive, or not of this
    machine (a folder of another host, or a name not made here, is left alone)."""
    parts = name.split(".", 3)
    if len(parts) != 4 or not parts[0].isdigit() or parts[3] != host():
        return None
    pid, start, boot = int(parts[0]), parts[1], parts[2]
    if boot != boot_id():
        return "made before this machine's last boot"
    now = started(pid)
    if now is None:
        return f"its process {pid} is gone"
    if now != start:
        return f"its process {pid} is gone (the pid is another process's now)"
    return None


@contextlib.contextmanager
def working_folder() -> Iterator[Path]:
    """A working folder of this process's own, its ``$TMPDIR`` (and its children's) while it
    lasts; removed after."""
    folder = _sub("work") / name_of(os.getpid())
    os.mkdir(folder, 0o700)
    before = os.environ.get("TMPDIR"), tempfile.tempdir
    os.environ["TMPDIR"] = tempfile.tempdir = str(folder)
    try:
        yield folder
    finally:
        if before[0] is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = before[0]
        tempfile.tempdir = before[1]
        shutil.rmtree(folder, ignore_errors=True)


def remove(path: Path) -> bool:
    """Removes a folder or file; a folder is first renamed aside, so of several processes
    removing it one does, and a half-removed one is never taken for a live one's."""
    if path.is_dir() and not path.is_symlink():
        aside = path if path.name.startswith(_GONE) else path.with_name(
            f"{_GONE}{uuid.uuid4().hex[:12]}")  # fmt: skip
        if aside != path:
            try:
                os.rename(path, aside)
            except FileNotFoundError:
                return False
        shutil.rmtree(aside, ignore_errors=True)
        return True
    try:
        path.unlink()
    except FileNotFoundError:
        return False
    return True


# A staged job's fate, from its record in the queue (None: no record): whether to keep it.
Keep = Callable[[str], bool]


def leftovers(keep_staged: Keep | None = None) -> list[tuple[Path, str]]:
    """What dead processes of this user left here, each with why it can go: working folders
    of dead processes, and staged jobs no process of this machine holds that no try will
    need: by their job's record (``keep_staged``) when there is a queue to ask, else only
    those whose result is not whole."""
    from .runner import RECORD, JobBusy, holding, read_record

    found: list[tuple[Path, str]] = []
    base = private()
    work, staged = base / "work", base / "staging"
    if work.is_dir():
        for entry in sorted(work.iterdir()):
            if entry.name.startswith(_GONE):
                found.append((entry, "a working folder half removed"))
            elif (why := dead(entry.name)) is not None:
                found.append((entry, f"working folder: {why}"))
    if staged.is_dir():
        for entry in sorted(staged.iterdir()):
            if entry.name.startswith(_GONE):
                found.append((entry, "a staged job half removed"))
                continue
            # Asked first, so a job whose try may come here is never locked, even for a look.
            if keep_staged is not None and keep_staged(entry.name):
                continue
            state = (read_record(entry) or {}).get("state")
            if state == "done" and keep_staged is None:
                continue  # whole, and no queue to say whether a try will send it
            try:
                with holding(entry, make=False):
                    pass
            except (JobBusy, OSError):
                continue  # being made or sent here now
            if state != "done":
                said = state or f"no {RECORD}"
                found.append((entry, f"staged job, its try ended unfinished ({said})"))
            else:
                found.append((entry, "staged job, published or made elsewhere"))
    return found


def clean(keep_staged: Keep | None = None, dry_run: bool = False) -> list[tuple[Path, str]]:
    """Removes what ``leftovers`` finds (nothing with ``dry_run``); returns what it found."""
    from .runner import JobBusy, holding

    found = leftovers(keep_staged)
    if dry_run:
        return found
    removed = []
    for path, why in found:
        if path.parent.name == "staging" and not path.name.startswith(_GONE):
            # Under its lock, taken anew: a try that began since is not broken off.
            try:
                with holding(path, remove_after=True, make=False):
                    pass
            except (JobBusy, OSError):
                continue
        elif not remove(path):
            continue  # another process removed it first
        removed.append((path, why))
    return removed


# Room for a job. Measured on 1080x1920 renders of 15 s and 30 s: the working files peak at
# about 3.4 times the result (each segment's picture, the joined picture, the sound), the
# result beside them; a picture of real footage takes up to ~0.5 bytes a pixel a second.
PICTURE_RATE = 0.5  # bytes a pixel a second of the recap
SOUND_RATE = 48_000 * 2 * 4  # bytes a second: the sound's working copy, 48 kHz stereo float
SOURCE_RATE = 1 << 20  # bytes a second of a source fetched from afar, whose size is unknown
ROOM_FACTOR, ROOM_SPARE = 1.5, 64 << 20  # the margin over the estimate


def recap_seconds(job: dict) -> float | None:
    """The recap's length: its segments' total at the job's speed (None: segments in a file)."""
    from .. import _engine

    segments = job.get("segments")
    if not isinstance(segments, list):
        return None
    total = 0.0
    for seg in segments:
        try:
            total += max(0.0, _engine.parse_time(str(seg["end"])) -
                         _engine.parse_time(str(seg["start"])))  # fmt: skip
        except (KeyError, TypeError, ValueError):
            return None
    speed = float((job.get("options") or {}).get("speed") or 1.0)
    return total / max(speed, 0.05)


def room_needed(job: dict, out_root: str | os.PathLike[str]) -> dict[Path, int]:
    """Bytes the job needs, by the folder they go to: its working folder (the working files,
    a fetched source) and where its result is made (the staging folder for a store, else the
    output folder). ``ROOM_FACTOR * estimate`` on each (and ``ROOM_SPARE`` once a disk, in
    ``short_of_room``), where the estimate is

    - result: seconds * width * height * PICTURE_RATE, seconds = segments' total / speed
      (60 s when the segments are in a file);
    - working: 2.5 * result + seconds * SOUND_RATE, and a source fetched from afar at
      SOURCE_RATE for each second up to the last segment's end (a local one is read in place)."""
    from ..storage import is_remote
    from .runner import _size

    seconds = recap_seconds(job)
    width, height = _size(job)
    result = (60.0 if seconds is None else seconds) * width * height * PICTURE_RATE
    working = 2.5 * result + (60.0 if seconds is None else seconds) * SOUND_RATE
    source = str(job.get("source") or "")
    if "://" in source and not source.startswith("file://"):
        ends = []
        for seg in job.get("segments") if isinstance(job.get("segments"), list) else []:
            with contextlib.suppress(KeyError, TypeError, ValueError):
                from .. import _engine

                ends.append(_engine.parse_time(str(seg["end"])))
        working += (max(ends) if ends else 600.0) * SOURCE_RATE
    made = staging() if is_remote(out_root) else Path(out_root)
    return {_sub("work"): _with_margin(working), made: _with_margin(result)}


def _with_margin(estimate: float) -> int:
    return int(ROOM_FACTOR * estimate)


def short_of_room(needs: dict[Path, int]) -> list[tuple[Path, int, int]]:
    """Each disk without room for what is asked of it (folders on one disk add up, with
    ``ROOM_SPARE`` once): a folder of it, the bytes needed and the bytes free."""
    by_disk: dict[int, tuple[Path, int]] = {}
    for folder, need in needs.items():
        # A folder not made yet goes on the disk of its nearest parent: looking makes nothing.
        while not folder.is_dir() and folder.parent != folder:
            folder = folder.parent
        device = folder.stat().st_dev
        first, before = by_disk.get(device, (folder, ROOM_SPARE))
        by_disk[device] = (first, before + need)
    short = []
    for folder, need in by_disk.values():
        st = os.statvfs(folder)
        free = st.f_bavail * st.f_frsize
        if free < need:
            short.append((folder, need, free))
    return short
