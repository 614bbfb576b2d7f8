"""This module configures OpenTelemetry to send traces to an external OTLP endpoint."""

from collections.abc import Mapping, Sequence
from typing import Any, Final

from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult
from opentelemetry.util.types import Attributes, AttributeValue

from vistrel.traces.masking.config import CompiledMaskingConfig
from vistrel.traces.masking.session import MaskingSession

class OpenTelemetryBackendConfig:
    """Configuration for OpenTelemetry OTLP exporter."""

    endpoint: str
    headers: dict[str, str]
    use_grpc: bool
    additional_options: dict[str, Any]
    def __init__(
        self, *, endpoint: str, headers: dict[str, str] | None = None, use_grpc: bool = True, **kwargs: Any
    ) -> None: ...

_OTLP_INITIALIZATION_FAILED: Final[str]

def init_otel_with_external_exporter(
    config: OpenTelemetryBackendConfig,
    tracer_provider: TracerProvider,
    masking_config: CompiledMaskingConfig | None = None,
) -> None: ...

class _RedactedSpan(ReadableSpan):
    def __init__(self, source: ReadableSpan, name: str, attributes: Attributes) -> None: ...

class RedactedSpanExporter(SpanExporter):
    """Redacts sensitive information from spans before exporting."""

    def __init__(self, exporter: SpanExporter, masking_config: CompiledMaskingConfig) -> None: ...
    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult: ...
    def _redact(self, span: ReadableSpan) -> ReadableSpan: ...
    def shutdown(self) -> None: ...
    def force_flush(self, timeout_millis: int = 30000) -> bool: ...
    def _attributes(self, attributes: Mapping[str, AttributeValue] | None, session: MaskingSession) -> dict[str, Any] | None: ...
    def _mask_attributes(self, attribute_key: str, attribute_value: AttributeValue) -> Any: ...
    def _is_str_sequence(self, data: object) -> bool: ...
    def _mask_pattern(self, value: str) -> str: ...
