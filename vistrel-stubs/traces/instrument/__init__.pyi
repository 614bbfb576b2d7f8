"""Vistrel Custom OpenTelemetry Instrumentations."""
