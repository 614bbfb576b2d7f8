"""Local stand-in for the makers' core library."""
