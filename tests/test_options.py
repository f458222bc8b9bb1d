"""The options' one declaration: every surface (the command line, a job, the studio's page)
takes each option it may set, reads it to the same value, and refuses a bad one with the same
words."""

import dataclasses
import typing
from pathlib import Path

import pytest
import requests

from conftest import need_programs
from montavo import cli
from montavo.errors import InputError
from montavo.jobs.model import JobError, parse_job
from montavo.options import BY_NAME, COMMAND, JOB, OPTIONS, PAGE, RecapKeywords, RecapOptions
from montavo.studio import Studio
from montavo.studio.app import Refused

SEGMENTS = [{"start": "0", "end": "1", "voiceover": "One."}]


def sample(option):
    """(text on the command line, JSON value, the value the engine uses, a bad JSON value)."""
    kind = option.kind
    if kind in ("number", "integer"):
        value = option.high
        return str(value), value, value, option.high + 1
    if kind == "choice":
        value = option.choices[-1]
        return value, value, value, "nope"
    if kind == "flag":
        return None, not option.default, not option.default, "yes"
    if kind == "time":
        return "00:01.5", "00:01.5", 1.5, "soon"
    if kind == "origin":
        return "http://127.0.0.1:9/", "http://127.0.0.1:9/", "http://127.0.0.1:9", "ftp://x"
    if option.name == "framing":
        return "x=0.25", "x=0.25", "x=0.25", "x=2"
    if option.colour:
        return "Gold", "Gold", "#ffd700", "blurple"
    if option.name == "safe_area":
        return "5, 6, 10, 6", "5, 6, 10, 6", "5,6,10,6", "5,6"
    value = option.default or "m.mp3"
    return value, value, value, ""


def refusal(option, bad) -> str:
    with pytest.raises(InputError) as caught:
        RecapOptions(**{option.name: bad})
    return caught.value.reason


@pytest.fixture(scope="module")
def studio(tmp_path_factory):
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    media = tmp_path_factory.mktemp("media")
    for name in ("v.mp4", "m.mp3"):
        (media / name).write_bytes(b"")
    with Studio(media, tmp_path_factory.mktemp("out"), port=0, jobs_at_once=1) as server:
        with requests.get(server.origin + "/api/options", timeout=30) as answer:
            server.described = {d["name"]: d for d in answer.json()["options"]}
        yield server


@pytest.mark.parametrize("option", OPTIONS, ids=lambda o: o.name)
def test_every_surface_reads_and_refuses_each_option_alike(option, studio):
    text, value, used, bad = sample(option)
    says = refusal(option, bad)
    assert getattr(RecapOptions(), option.name) == option.default

    parser = cli.build_parser()
    action = next((a for a in parser._subparsers._group_actions[0].choices["recap"]._actions
                   if a.dest == option.name), None)  # fmt: skip
    assert (action is not None) == (COMMAND in option.where)
    if action is not None:
        argv = ["recap", "v.mp4", "s.json", option.flag] + ([text] if text is not None else [])
        given = cli.recap_options(parser.parse_args(argv))
        assert getattr(RecapOptions(**given), option.name) == used
        if option.default is not None and option.kind != "flag":
            assert f"default {option.default:g}" if isinstance(option.default, float) else (
                f"default {option.default}") in action.help  # fmt: skip
        if text is not None and not option.choices:  # argparse itself refuses other choices
            bad_argv = ["recap", "v.mp4", "s.json", f"{option.flag}={bad}"]
            with pytest.raises((InputError, SystemExit)) as caught:
                RecapOptions(**cli.recap_options(parser.parse_args(bad_argv)))
            if caught.type is InputError:
                assert caught.value.reason == says

    job = {"source": "v.mp4", "segments": SEGMENTS, option.name: value}
    if JOB in option.where:
        options = parse_job(job)["options"]
        if option.kind != "path":  # a path is read against the jobs file's folder
            assert getattr(RecapOptions.from_mapping(options, JOB), option.name) == used
        with pytest.raises(JobError) as caught:
            parse_job(job | {option.name: bad})
        assert caught.value.reason == says
    else:
        with pytest.raises(JobError, match="unknown option"):
            parse_job(job)

    described = studio.described
    if PAGE in option.where:
        shown = described[option.name]
        assert (shown["default"], shown.get("low"), shown.get("high")) == (
            option.default, option.low, option.high)  # fmt: skip
        assert tuple(shown.get("choices", ())) == option.choices
        sent = studio.job_from({"source": "v.mp4", "segments": SEGMENTS, option.name: value})
        assert option.name in sent["options"]
        # A path is the media folder's first: its own rules refuse it before the option's.
        with pytest.raises(Refused if option.kind == "path" else InputError) as caught:
            studio.job_from({"source": "v.mp4", "segments": SEGMENTS, option.name: bad})
        if option.kind != "path":
            assert caught.value.reason == says
    else:
        assert option.name not in described


def test_the_typed_keywords_are_the_options():
    hints = typing.get_type_hints(RecapKeywords)
    assert list(hints) == [f.name for f in dataclasses.fields(RecapOptions)] == list(BY_NAME)


def test_the_readme_names_every_option_of_the_command():
    readme = (Path(__file__).parent.parent / "README.md").read_text()
    table = readme.split("| Option | What it does |", 1)[1].split("\n\n", 1)[0]
    missing = [o.flag for o in OPTIONS if COMMAND in o.where and f"`{o.flag}" not in table]
    assert missing == []
