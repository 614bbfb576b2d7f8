"""Searches every built-in masking rule for the crafted value that costs the most
to mask, and shows how its cost grows with its length.

    tools/search-masking-cost [--search-length 2000] [--length 10000]

For each rule, values of the form `prefix + unit * k + suffix` are tried, with
units of one to three pieces drawn from the rule's own parse (its literals and
a character of each class it consumes) and a few characters every rule cares
about. The costliest under the host `re` (the rule's `pattern.sub`, "before")
and under the library (`_mask_text` of a policy holding only that rule, which
runs the rule as written, "after") are then timed at `--length` characters and
at eight times that. A cost linear in the length grows about eight times.
"""

from __future__ import annotations

import argparse
import itertools
import re
import sys
import time
from re import _constants as C
from re import _parser as P

from vistrel.traces.backend.sentry.postprocess.masking import _mask_text
from vistrel.traces.masking.config import DEFAULT_RULES, CompiledMaskingConfig, MaskingConfig

COMMON = [" ", "\n", "a", "A", "1", ".", "-", "@", ":", "/", "=", '"', "_", ",", "}", "+", "x"]
ENDS = ["", " @", "..", "x", "!", ".a", " "]
PREFIXES = ["", "x "]


def pieces(pattern: str) -> set[str]:
    """The rule's literals, and a character of each class it consumes."""
    found: set[str] = set()

    def walk(items) -> None:
        literal = ""
        for op, av in items:
            if op is C.LITERAL:
                literal += chr(av)
                continue
            if literal:
                found.add(literal)
                literal = ""
            if op is C.IN:
                for kind, value in av:
                    if kind is C.LITERAL:
                        found.add(chr(value))
                    elif kind is C.RANGE:
                        found.add(chr(value[0]))
                    elif kind is C.CATEGORY:
                        found.update({"1", " ", "a"})
            elif op in (C.MAX_REPEAT, C.MIN_REPEAT, C.POSSESSIVE_REPEAT):
                walk(av[2])
            elif op is C.SUBPATTERN:
                walk(av[3])
            elif op is C.BRANCH:
                for branch in av[1]:
                    walk(branch)
            elif op in (C.ASSERT, C.ASSERT_NOT):
                walk(av[1])
        if literal:
            found.add(literal)

    walk(P.parse(pattern).data)
    return found


def units(pattern: str) -> set[str]:
    pool = sorted(pieces(pattern) | set(COMMON))
    out = set(pool)
    out.update(a + b for a, b in itertools.product(pool, repeat=2))
    for literal in (p for p in pool if len(p) > 1):
        for a, b in itertools.product(pool, repeat=2):
            out.update({literal + a + b, a + literal + b})
    return out


def value(shape: tuple[str, str, str], length: int) -> str:
    prefix, unit, end = shape
    return prefix + unit * max(1, length // len(unit)) + end


def seconds(mask, text: str, repeat: int = 1) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        mask(text)
        best = min(best, time.perf_counter() - start)
    return best


def costliest(mask, shapes, length: int) -> tuple[str, str, str]:
    timed = sorted(((seconds(mask, value(s, length)), s) for s in shapes), reverse=True)
    # The few slowest again, the one that grows most with the length wins.
    def growth(shape):
        return seconds(mask, value(shape, 4 * length), 3) / seconds(mask, value(shape, length), 3)

    return max((shape for _, shape in timed[:5]), key=growth)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--search-length", type=int, default=2000)
    parser.add_argument("--length", type=int, default=10_000)
    parser.add_argument("rules", nargs="*", help="rule names (default: all 28)")
    args = parser.parse_args()

    print(f"{'rule':22} {'worst value':38} {'before':>21} {'after':>21}")
    print(f"{'':22} {'':38} {'1x':>7} {'8x':>8} {'ratio':>5} {'1x':>7} {'8x':>8} {'ratio':>5}")
    for rule in DEFAULT_RULES:
        if args.rules and rule.name not in args.rules:
            continue
        pattern = re.compile(rule.pattern)
        placeholder = f"[{rule.name}]"
        config = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(rule,)))

        def before(text, sub=pattern.sub, placeholder=placeholder):
            return sub(placeholder, text)

        def after(text, config=config):
            return _mask_text(text, config)

        shapes = [(p, u, e) for u in units(rule.pattern) for p in PREFIXES for e in ENDS]
        worst_before = costliest(before, shapes, args.search_length)
        worst_after = costliest(after, shapes, args.search_length)
        for label, shape in (("", worst_before), ("  (worst after)", worst_after)):
            if label and shape == worst_before:
                continue
            short, long = value(shape, args.length), value(shape, 8 * args.length)
            b1, b8 = seconds(before, short, 3), seconds(before, long, 3)
            a1, a8 = seconds(after, short, 3), seconds(after, long, 3)
            prefix, unit, end = shape
            shown = f"{prefix!r}+{unit!r}*k+{end!r}"
            print(
                f"{rule.name + label:22} {shown:38} "
                f"{b1 * 1e3:6.2f}ms {b8 * 1e3:7.1f}ms {b8 / b1:5.1f} "
                f"{a1 * 1e3:6.2f}ms {a8 * 1e3:7.1f}ms {a8 / a1:5.1f}",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
