"""The stream wrapper of the LangGraph patch and its Python twin, side by side.

The twin is the corrected wrapper written as a Python async generator; the
tests drive both through the same steps and compare what they see."""

import contextvars

from opentelemetry import context as context_api
from opentelemetry import trace
from opentelemetry.context import _RUNTIME_CONTEXT
from opentelemetry.instrumentation.langchain import patch
from opentelemetry.instrumentation.langchain.span_utils import SpanHolder
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import Status, StatusCode

from vistrel.traces.instrument._patch import langgraph_stream_patch as lsp


class Graph:
    def get_name(self):
        return "G"


def _safe_detach(token):
    try:
        _RUNTIME_CONTEXT.detach(token)
    except (RuntimeError, ValueError):
        pass


def python_wrapper(tracer):
    async def async_wrapper(wrapped, instance, args, kwargs):
        graph_name = patch._get_graph_name(instance, args, kwargs)
        langgraph_ctx = context_api.attach(context_api.set_value(patch.LANGGRAPH_FLOW_KEY, graph_name))
        graph_span = tracer.start_span(f"invoke_agent {graph_name}")
        patch._set_graph_span_attributes(graph_span, instance, graph_name, kwargs, args)
        ctx_with_span = trace.set_span_in_context(graph_span)
        holder = SpanHolder(
            span=graph_span, token=None, context=ctx_with_span, children=[],
            workflow_name=graph_name, entity_name=graph_name, entity_path=graph_name,
        )
        ctx_with_span = context_api.set_value(patch.LANGGRAPH_GRAPH_SPAN_KEY, holder, ctx_with_span)
        ctx_with_span = context_api.set_value(patch.LANGGRAPH_FIRST_CHILD_PENDING_KEY, [True], ctx_with_span)
        graph_span_ctx = context_api.attach(ctx_with_span)
        try:
            async for item in wrapped(*args, **kwargs):
                yield item
        except Exception as e:
            graph_span.set_status(Status(StatusCode.ERROR, str(e)))
            graph_span.record_exception(e)
            raise
        finally:
            graph_span.end()
            _safe_detach(graph_span_ctx)
            _safe_detach(langgraph_ctx)

    return async_wrapper


def native_wrapper(tracer):
    return lsp._build_patched_factory(lambda *a, **k: None)(tracer, True)


class Tracing:
    """An SDK tracer whose finished spans can be read back."""

    def __init__(self):
        self.exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(self.exporter))
        self.tracer = provider.get_tracer("test")

    def spans(self):
        out = []
        for span in self.exporter.get_finished_spans():
            events = [(e.name, e.attributes.get("exception.type")) for e in span.events]
            out.append((span.name, span.status.status_code.name, span.status.description, events))
        self.exporter.clear()
        return out


def flow_value():
    return context_api.get_value(patch.LANGGRAPH_FLOW_KEY)


def in_fresh_context(fn):
    return contextvars.copy_context().run(fn)
