"""Cost of a call into the native module, side by side with the same body in Python and with a
trivial builtin call, all measured in one run.

The trivial builtin call (abs) stands for what every call costs before any body runs: the
timing loop, the name lookup and the interpreter's call protocol. Ratios are printed both raw and
net of that baseline; the goals (native at least 5 times faster than Python, a keyword call at
most 1.5 times a positional one) are judged on the net figures, which compare the work that
differs.
"""

import timeit

import montavo.montavo as mm


def py_build_atempo_chain(speed: float) -> str:
    if speed <= 2.0:
        return f"atempo={speed!r}"
    filters = []
    remaining = speed
    while remaining > 2.0:
        filters.append("atempo=2.0")
        remaining /= 2.0
    filters.append(f"atempo={remaining:.4f}")
    return ",".join(filters)


def per_call(stmt: str, number: int = 200_000, repeat: int = 9) -> float:
    g = {"native": mm._build_atempo_chain, "python": py_build_atempo_chain}
    return min(timeit.repeat(stmt, globals=g, number=number, repeat=repeat)) / number * 1e9


def main() -> None:
    for speed in (1.5, 10.0):
        assert py_build_atempo_chain(speed) == mm._build_atempo_chain(speed)
    base = per_call("abs(1.5)")
    rows = [("abs(1.5)  [baseline]", base)]
    ok = True
    verdicts = []
    for speed in (1.5, 10.0):
        native = per_call(f"native({speed})")
        python = per_call(f"python({speed})")
        rows += [(f"_build_atempo_chain({speed})", native), (f"python body({speed})", python)]
        net = (python - base) / max(native - base, 1e-9)
        ok &= net >= 5
        verdicts.append(
            f"speed {speed}: python/native raw {python / native:5.2f}x, "
            f"net of baseline {net:6.2f}x (goal >= 5)"
        )
    positional = per_call("native(1.5)")
    keyword = per_call("native(speed=1.5)")
    rows += [("_build_atempo_chain(speed=1.5)", keyword)]
    kw_net = (keyword - base) / max(positional - base, 1e-9)
    ok &= kw_net <= 1.5
    verdicts.append(
        f"keyword/positional raw {keyword / positional:5.2f}x, "
        f"net of baseline {kw_net:5.2f}x (goal <= 1.5)"
    )
    print(f"{'call':<34}{'ns/call':>10}")
    for name, ns in rows:
        print(f"{name:<34}{ns:>10.1f}")
    print()
    for line in verdicts:
        print(line)
    print("goals met" if ok else "goals NOT met")


if __name__ == "__main__":
    main()
