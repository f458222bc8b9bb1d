"""A host's use of the engine's API, which mypy --strict must accept."""

from pathlib import Path

import montavo


def show(record: montavo.Progress) -> None:
    print(record["stage"], record.get("fraction"))


def make(source: Path) -> Path:
    try:
        return montavo.recap(
            source,
            [{"start": "0", "end": "4", "voiceover": "Hello."}],
            speed=1.5,
            out="out",
            on_progress=show,
            overflow="extend",
        )
    except montavo.InputError as exc:
        print(exc.segment)
        raise
