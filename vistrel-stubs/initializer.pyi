"""Initialize telemetry through OpenTelemetry with an OTLP or Sentry backend.
The backend decides where the telemetry data is exported.
"""

from opentelemetry.sdk.trace.sampling import Sampler as Sampler

from vistrel.traces.backend.opentelemetry import (
    OpenTelemetryBackendConfig as OpenTelemetryBackendConfig,
    init_otel_with_external_exporter as init_otel_with_external_exporter,
)
from vistrel.traces.backend.sentry import SentryBackendConfig as SentryBackendConfig, init_sentry as init_sentry
from vistrel.traces.config import (
    FastAPIConfig as FastAPIConfig,
    OpenTelemetryTraceConfig as OpenTelemetryTraceConfig,
    auto_initialize_services as auto_initialize_services,
    setup_tracer_provider as setup_tracer_provider,
)
from vistrel.traces.masking.config import (
    DEFAULT_MASKING_CONFIG as DEFAULT_MASKING_CONFIG,
    MaskingConfig as MaskingConfig,
)

class TelemetryConfig:
    """Configuration for telemetry initialization."""

    attributes: dict[str, str]
    trace_sampler: Sampler | None
    masking_config: MaskingConfig | None
    fastapi_config: FastAPIConfig | None
    use_langchain: bool
    use_httpx: bool
    use_requests: bool
    use_llm: bool
    log_trace_context: bool
    backend_config: OpenTelemetryBackendConfig | SentryBackendConfig | None
    gen_ai_content_capture: bool
    def __init__(
        self,
        *,
        attributes: dict[str, str] | None = None,
        trace_sampler: Sampler | None = None,
        masking_config: MaskingConfig | None = ...,
        fastapi_config: FastAPIConfig | None = None,
        use_langchain: bool = False,
        use_httpx: bool = True,
        use_requests: bool = True,
        use_llm: bool = True,
        log_trace_context: bool = True,
        backend_config: OpenTelemetryBackendConfig | SentryBackendConfig | None = None,
        gen_ai_content_capture: bool = False,
    ) -> None: ...

def init_telemetry(config: TelemetryConfig) -> None: ...
