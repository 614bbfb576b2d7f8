import abc
import http.client
from dataclasses import dataclass
from typing import Any, Callable, Collection, Optional

# mypy does not see the class through this module's re-exported names.
from opentelemetry.instrumentation.instrumentor import BaseInstrumentor  # type: ignore[attr-defined]
from opentelemetry.trace import Span, Tracer, TracerProvider

from vistrel.errors import OnErrorHook

METHOD_INDEX: int
URL_INDEX: int
BODY_INDEX: int
HEADERS_INDEX: int

@dataclass
class RequestInfo:
    method: str
    url: str
    headers: dict[str, str]
    body: Any
    connection: http.client.HTTPConnection

@dataclass
class ResponseInfo:
    status_code: int
    headers: dict[str, str]
    response: http.client.HTTPResponse
    connection: http.client.HTTPConnection

RequestHookT = Callable[[Span, RequestInfo], None]
ResponseHookT = Callable[[Span, ResponseInfo], None]

@dataclass
class InstrumentationContext:
    tracer: Tracer
    request_hook: Optional[RequestHookT]
    response_hook: Optional[ResponseHookT]
    on_error: Optional[OnErrorHook] = ...

class HTTPClientInstrumentor(BaseInstrumentor, metaclass=abc.ABCMeta):
    _original_methods: dict[tuple[type, str], Any]
    def instrumentation_dependencies(self) -> Collection[str]: ...
    def instrument(
        self,
        *,
        tracer_provider: Optional[TracerProvider] = None,
        request_hook: Optional[RequestHookT] = None,
        response_hook: Optional[ResponseHookT] = None,
        on_error: Optional[OnErrorHook] = ...,
        **kwargs: Any,
    ) -> None: ...
    def _instrument(self, **kwargs: Any) -> None: ...
    def _uninstrument(self, **kwargs: Any) -> None: ...
