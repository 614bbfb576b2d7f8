"""Module for OpenTelemetry Backend Configuration."""
