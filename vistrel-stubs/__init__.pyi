"""Observability Modules."""

from vistrel.initializer import TelemetryConfig as TelemetryConfig, init_telemetry as init_telemetry
from vistrel.traces.backend.opentelemetry import OpenTelemetryBackendConfig as OpenTelemetryBackendConfig
from vistrel.traces.backend.sentry import SentryBackendConfig as SentryBackendConfig
from vistrel.traces.config import FastAPIConfig as FastAPIConfig
from vistrel.traces.masking.config import (
    DEFAULT_MASKING_CONFIG as DEFAULT_MASKING_CONFIG,
    DEFAULT_RULES as DEFAULT_RULES,
    EMPTY_DENY_FIELDS as EMPTY_DENY_FIELDS,
    BuiltInMaskingRule as BuiltInMaskingRule,
    DenyFields as DenyFields,
    MaskingConfig as MaskingConfig,
    MaskingFailureGroup as MaskingFailureGroup,
    MaskingMode as MaskingMode,
    MaskingPatternSource as MaskingPatternSource,
    MaskingReport as MaskingReport,
    MaskingRule as MaskingRule,
    OnReportHook as OnReportHook,
    masking_config_default_on_report as masking_config_default_on_report,
)

__all__ = [
    "TelemetryConfig",
    "init_telemetry",
    "FastAPIConfig",
    "OpenTelemetryBackendConfig",
    "SentryBackendConfig",
    "MaskingConfig",
    "MaskingRule",
    "BuiltInMaskingRule",
    "DenyFields",
    "MaskingMode",
    "MaskingReport",
    "MaskingFailureGroup",
    "MaskingPatternSource",
    "OnReportHook",
    "masking_config_default_on_report",
    "DEFAULT_RULES",
    "DEFAULT_MASKING_CONFIG",
    "EMPTY_DENY_FIELDS",
]
