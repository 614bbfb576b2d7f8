"""Client-side masking for sensitive data in traces."""
