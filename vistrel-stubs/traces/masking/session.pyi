"""Masking sessions: the failures of masking one span or event, answered by the policy's mode and reported once per item."""

import logging
from collections.abc import Callable
from types import TracebackType
from typing import Final, Literal, TypeVar

from vistrel.traces.masking.config import (
    CompiledMaskingConfig as CompiledMaskingConfig,
    MaskingPatternSource,
    MaskingReport,
    OnReportHook as OnReportHook,
)

_T = TypeVar("_T")

logger: logging.Logger
DROPPED_VALUE: Final[str]

class MaskingPatternError(Exception):
    source: MaskingPatternSource
    def __init__(self, *, kind: Literal["rule", "deny_field"], pattern: str) -> None: ...

class MaskingSession:
    def __init__(self, config: CompiledMaskingConfig) -> None: ...
    def mask(self, value: _T, masker: Callable[[_T], object]) -> object: ...
    def close(self) -> None: ...
    def __enter__(self) -> MaskingSession: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...
    def _record(self, exc: BaseException) -> None: ...

def _qualified_name(error_type: type[BaseException]) -> str: ...
def _deliver(hook: OnReportHook | None, report: MaskingReport) -> None: ...
