"""The README's Python examples run as written, in a folder holding what they name."""

import json
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import make_video, need_programs, probe, python_env

README = Path(__file__).parent.parent / "README.md"


def python_examples() -> list[str]:
    section = README.read_text().split("## Using it from Python", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.mark.parametrize("index", [0, 1], ids=["engine", "compatibility module"])
def test_readme_python_example_runs_as_written(tmp_path, index):
    need_programs("ffmpeg", "ffprobe", "wget", "espeak-ng")
    examples = python_examples()
    assert len(examples) == 2
    (tmp_path / "videos").mkdir()
    make_video(tmp_path / "videos" / "film.mp4")
    segments = [{"start": "0", "end": "2", "voiceover": "As the README says."}]
    (tmp_path / "segments.json").write_text(json.dumps(segments))
    # A sanitizer preload stays with this interpreter, not the programs the example starts.
    code = "import os; os.environ.pop('LD_PRELOAD', None)\n" + examples[index]
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=python_env(),
                          capture_output=True, text=True, timeout=180)  # fmt: skip
    assert done.returncode == 0, done.stderr
    video = probe(tmp_path / "out" / "FINAL_RECAP.mp4")["streams"]["video"]
    assert (video["width"], video["height"]) == (1080, 1920)


def test_the_operator_recipe_starts_redis_as_written(tmp_path):
    """The queue machine's Redis: the README's configuration and the unit's command line, with
    this test's folder, port and password in place of the machine's."""
    import socket

    import redis

    need_programs("redis-server")
    text = README.read_text()
    conf = re.search(r"cat > /etc/montavo/redis.conf <<EOF\n(.*?)\nEOF", text, re.S)[1]
    command = re.search(r"ExecStart=(/usr/bin/redis-server .*)", text)[1].split()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = (conf.replace("bind 127.0.0.1 10.0.0.5", "bind 127.0.0.1")
            .replace("port 6379", f"port {port}")
            .replace("/var/lib/montavo-redis", str(tmp_path / "data"))
            .replace("$REDIS_PASSWORD", "test-password"))  # fmt: skip
    (tmp_path / "data").mkdir()
    (tmp_path / "redis.conf").write_text(conf + "\n")
    server = subprocess.Popen(["redis-server", str(tmp_path / "redis.conf"), *command[2:]],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # fmt: skip
    try:
        url = f"redis://:test-password@127.0.0.1:{port}/0"
        with redis.Redis.from_url(url, socket_timeout=1) as client:
            for _ in range(100):
                try:
                    client.ping()
                    break
                except redis.ConnectionError:
                    assert server.poll() is None, "redis-server refused the README's setup"
                    time.sleep(0.05)
            assert client.config_get("append*") == {"appendonly": "yes", "appendfsync": "always",
                                                    "appenddirname": "appendonlydir",
                                                    "appendfilename": "appendonly.aof"}  # fmt: skip
            client.set("k", "v")
        assert (tmp_path / "data" / "appendonlydir").is_dir()
    finally:
        server.terminate()
        server.wait(10)
