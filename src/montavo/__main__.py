"""``python -m montavo``: the same as the ``montavo`` command."""

from montavo.cli import run

run()
