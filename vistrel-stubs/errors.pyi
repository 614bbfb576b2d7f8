"""Custom exceptions for the vistrel package."""

import logging as logging
from collections.abc import Callable
from typing import ClassVar

from corvane_core.exceptions import BaseError as BaseError
from opentelemetry.instrumentation.dependencies import DependencyConflict as DependencyConflict

logger: logging.Logger

class VistrelError(BaseError):
    """Root of the library's typed errors; never raised itself."""

    __abstract__: ClassVar[bool]

class MaskingConfigError(VistrelError, ValueError):
    code: ClassVar[str]
    default_message: ClassVar[str]

class DependencyConflictError(VistrelError):
    code: ClassVar[str]
    default_message: ClassVar[str]
    def __init__(self, integration: str, conflict: DependencyConflict, extra: str) -> None: ...

class BackendInitializationError(VistrelError):
    code: ClassVar[str]
    default_message: ClassVar[str]

class InstrumentationError(VistrelError, TypeError):
    code: ClassVar[str]
    default_message: ClassVar[str]

class BeforeSendTransactionError(VistrelError):
    code: ClassVar[str]
    default_message: ClassVar[str]

OnErrorHook = Callable[[VistrelError], None]

def default_on_error(error: VistrelError) -> None: ...
def _deliver_error(on_error: OnErrorHook | None, error: VistrelError, cause: BaseException) -> None: ...
