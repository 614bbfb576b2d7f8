"""Sentry backend for OpenTelemetry traces."""

from typing import Callable

from sentry_sdk.types import Event, Hint
from typing_extensions import deprecated

from vistrel.traces.backend.sentry.sentry import SentryBackendConfig as SentryBackendConfig
from vistrel.traces.backend.sentry.sentry import init_sentry as init_sentry
from vistrel.traces.masking.config import CompiledMaskingConfig

__all__ = ["SentryBackendConfig", "chain_before_send_transaction", "init_sentry"]

@deprecated(
    "chain_before_send_transaction is an internal implementation detail. Pass your hook via "
    "SentryBackendConfig(before_send_transaction=...) and configure masking via "
    "TelemetryConfig(masking_config=...) instead of calling it directly."
)
def chain_before_send_transaction(
    user_before_send_transaction: Callable[[Event, Hint], Event | None] | None,
    masking_config: CompiledMaskingConfig | None = None,
) -> Callable[[Event, Hint], Event | None]: ...
