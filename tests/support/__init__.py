"""Real local peers and helpers shared by the test suite."""
