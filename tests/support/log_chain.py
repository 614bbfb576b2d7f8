"""What the log handler tests share: loggers of their own, a handler chain
whose later handler shows what it prints, and plain records."""

from __future__ import annotations

import io
import itertools
import logging

_names = itertools.count()


def unique_logger_name(prefix: str) -> str:
    """A logger name that no other test uses."""
    return f"{prefix}.{next(_names)}"


class HandlerChain:
    """A logger of its own (outside the logger tree, so no other handler sees
    its records): the handler under test, then a stream handler whose output
    shows what a later handler prints."""

    def __init__(self, prefix: str, fmt: str) -> None:
        self.logger = logging.Logger(unique_logger_name(prefix), logging.DEBUG)
        self._out = io.StringIO()
        self._later = logging.StreamHandler(self._out)
        self._later.setFormatter(logging.Formatter(fmt))

    def attach(self, handler: logging.Handler) -> logging.Logger:
        self.logger.addHandler(handler)
        self.logger.addHandler(self._later)
        return self.logger

    def pass_on(self, record: logging.LogRecord) -> None:
        """Hands `record` to the later handler alone, as the logger would have
        had an interrupt not ended its call in the handler under test."""
        self._later.handle(record)

    def printed(self) -> list[str]:
        return self._out.getvalue().splitlines()


def record(msg, args=(), exc_info=None) -> logging.LogRecord:
    return logging.LogRecord("app", logging.INFO, __file__, 1, msg, args, exc_info)
