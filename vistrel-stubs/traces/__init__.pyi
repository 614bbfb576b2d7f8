"""Tracing Modules."""
