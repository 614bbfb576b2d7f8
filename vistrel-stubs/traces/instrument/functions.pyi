import abc
import logging
from collections.abc import Callable, Collection, Coroutine
from typing import Any, ClassVar

# mypy does not see the class through this module's re-exported names.
from opentelemetry.instrumentation.instrumentor import BaseInstrumentor  # type: ignore[attr-defined]

from vistrel.errors import OnErrorHook

logger: logging.Logger

_Wrapper = Callable[[Callable[..., Any], Any, tuple[Any, ...], dict[str, Any]], Any]
_AsyncWrapper = Callable[
    [Callable[..., Any], Any, tuple[Any, ...], dict[str, Any]], Coroutine[Any, Any, Any]
]

class FunctionsInstrumentor(BaseInstrumentor, metaclass=abc.ABCMeta):
    DEFAULT_MAX_LENGTH: ClassVar[int]
    SUPPORTED_KWARGS: ClassVar[frozenset[str]]
    BOOLEAN_KWARGS: ClassVar[tuple[str, ...]]
    _instrumented_methods: ClassVar[set[Callable[..., Any]]]
    def instrumentation_dependencies(self) -> Collection[str]: ...
    def instrument(self, **kwargs: Any) -> None: ...
    def uninstrument(self, **kwargs: Any) -> None: ...
    def _uninstrument(self, **kwargs: Any) -> None: ...
    def _get_parent_object(self, method: Callable[..., Any]) -> Any: ...
    def _validate_kwargs(self, kwargs: dict[str, Any]) -> None: ...
    def _get_methods(self, kwargs: dict[str, Any]) -> list[Callable[..., Any]]: ...
    def _get_max_length(self, kwargs: dict[str, Any]) -> int: ...
    def _get_collect_input(self, kwargs: dict[str, Any]) -> bool: ...
    def _get_collect_output(self, kwargs: dict[str, Any]) -> bool: ...
    def _create_trace_wrapper_method(
        self,
        max_length: int,
        collect_input: bool,
        collect_output: bool,
        on_error: OnErrorHook | None,
    ) -> tuple[_Wrapper, _AsyncWrapper]: ...
