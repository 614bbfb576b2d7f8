"""Stand-ins and hooks that several test files share: a report hook that keeps
what it gets, compiled patterns that explode on cue, a hand-built compiled
policy, and a tracer provider that set-up can attach processors to."""

from __future__ import annotations

import re

from vistrel.traces.masking.config import (
    CompiledDenyFields,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    MaskingMode,
)


class Reports(list):
    """A report hook that keeps what it gets."""

    def __call__(self, report):
        self.append(report)

    def summary(self):
        return [[(g.source, g.error_type, g.count) for g in report.groups] for report in self]


class Exploding:
    """A compiled-pattern stand-in that raises on any text holding "boom"."""

    def __init__(self, pattern, error=RuntimeError):
        self.real = re.compile(pattern)
        self.pattern = pattern
        self.error = error

    def _check(self, text):
        if isinstance(text, str) and "boom" in text:
            raise self.error(f"pattern {self.pattern} exploded")

    def sub(self, repl, text):
        self._check(text)
        return self.real.sub(repl, text)

    def match(self, key):
        self._check(key)
        return self.real.match(key)


def hand_built(rules=(), deny=(), mode=MaskingMode.FAIL_CLOSED, on_report=None):
    """A compiled policy whose patterns may be stand-ins."""
    return CompiledMaskingConfig(
        rules=tuple(CompiledMaskingRule(name=n, pattern=p, placeholder=f"[{n}]") for n, p in rules),
        deny_fields=CompiledDenyFields(fields=tuple(deny), mask="[Redacted]"),
        mode=mode,
        on_report=on_report,
    )


class Provider:
    """A tracer provider stand-in: set-up only calls add_span_processor."""

    def __init__(self, error=None):
        self.processors = []
        self.error = error

    def add_span_processor(self, processor):
        if self.error:
            raise self.error
        self.processors.append(processor)
