"""This module contains the configuration for OpenTelemetry."""

import logging as logging
import os as os
from typing import ClassVar, Final

from fastapi import FastAPI
from opentelemetry import trace as trace
from opentelemetry.instrumentation.dependencies import DependencyConflictError as OTelDependencyConflictError
from opentelemetry.instrumentation.logging import LoggingInstrumentor as LoggingInstrumentor
from opentelemetry.sdk.resources import Resource as Resource
from opentelemetry.sdk.trace import TracerProvider as TracerProvider
from opentelemetry.sdk.trace.sampling import Sampler as Sampler

from vistrel.errors import DependencyConflictError as DependencyConflictError
from vistrel.traces.masking.config import (
    CompiledMaskingConfig as CompiledMaskingConfig,
    MaskingConfig as MaskingConfig,
)
from vistrel.traces.utils import is_package_installed as is_package_installed

TRACELOOP_TRACE_CONTENT: Final[str]

class FastAPIConfig:
    """Configuration for FastAPI instrumentation."""

    # The module never imports FastAPI; only type checkers read this name.
    app: FastAPI
    def __init__(self, app: FastAPI) -> None: ...

class OpenTelemetryTraceConfig:
    """Configuration for OpenTelemetry Trace initialization."""

    provider: ClassVar[TracerProvider | None]
    masking_config: ClassVar[CompiledMaskingConfig | None]
    attributes: dict[str, str]
    trace_sampler: Sampler | None
    fastapi_config: FastAPIConfig | None
    use_langchain: bool
    use_httpx: bool
    use_requests: bool
    log_trace_context: bool
    use_llm: bool
    gen_ai_content_capture: bool
    def __init__(
        self,
        *,
        attributes: dict[str, str],
        trace_sampler: Sampler | None,
        masking_config: MaskingConfig | None = None,
        fastapi_config: FastAPIConfig | None,
        use_langchain: bool,
        use_httpx: bool,
        use_requests: bool,
        log_trace_context: bool,
        use_llm: bool,
        gen_ai_content_capture: bool,
    ) -> None: ...

def setup_tracer_provider(opentelemetry_config: OpenTelemetryTraceConfig) -> None: ...
def _apply_gen_ai_content_capture(enabled: bool) -> None: ...
def auto_initialize_services(opentelemetry_config: OpenTelemetryTraceConfig) -> None: ...
def _init_fastapi(app: FastAPI) -> None: ...
def _init_langchain() -> None: ...
def _init_httpx() -> None: ...
def _init_requests() -> None: ...
def _init_llm() -> None: ...
def _init_log_trace_context() -> None: ...
