"""The job subcommands' number arguments: what each refuses, and how it says so."""

import pytest

from montavo import cli


@pytest.mark.parametrize(
    "argv,message",
    [
        (["batch", "j.jsonl", "--out-root", "o", "--jobs", "0"], "--jobs: must be at least 1, not 0"),
        (["worker", "--processes", "-0"], "--processes: must be at least 1, not 0"),
        (["worker", "--processes", "2.0"], "--processes: must be a whole number, not '2.0'"),
        (["worker", "--retries", "-1"], "--retries: must be 0 or more, not -1"),
        (["worker", "--retries", "x"], "--retries: must be a whole number, not 'x'"),
        # Seconds and days are told as typed, not as read.
        (["status", "--timeout", "1e-400"], "--timeout: must be a number of seconds above 0, not 1e-400"),
        (["worker", "--backoff-min", "inf"], "--backoff-min: must be a number of seconds above 0, not inf"),
        (["batch", "j", "--out-root", "o", "--time-limit", "1s"], "--time-limit: must be a number of seconds, not '1s'"),
        (["forget", "--older-than", "-0.5"], "--older-than: must be a number of days, 0 or more, not -0.5"),
        (["worker", "--keep-records", "nan"], "--keep-records: must be a number of days, 0 or more, not nan"),
        (["forget", "--older-than", "a week"], "--older-than: must be a number of days, not 'a week'"),
    ],
)  # fmt: skip
def test_a_number_argument_out_of_bounds_or_no_number_is_refused(capsys, argv, message):
    with pytest.raises(SystemExit) as exit:
        cli.main(argv)
    assert exit.value.code == 2
    assert f"montavo {argv[0]}: error: argument {message} (see " in capsys.readouterr().err


@pytest.mark.parametrize(
    "flag,text,value",
    [("--processes", "007", 7), ("--retries", "0", 0), ("--backoff-min", "0.25", 0.25),
     ("--keep-records", "0", 0.0)],
)  # fmt: skip
def test_a_number_argument_in_bounds_is_taken_as_its_number(flag, text, value):
    args = cli.build_parser().parse_args(["worker", "--broker", "redis://x", "--out-root", "o",
                                          flag, text])  # fmt: skip
    assert getattr(args, flag.removeprefix("--").replace("-", "_")) == value
