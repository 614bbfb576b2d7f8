"""Post-processing of Sentry transaction events: masking, then gen-AI semantic-convention conversion."""
