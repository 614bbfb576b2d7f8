"""The native layer behaves like the Python it stands in for: argument errors,
bound methods, function attributes and class creation."""

import functools
import inspect
import pickle

import pytest
from opentelemetry.instrumentation.dependencies import DependencyConflict

from tests.support.pycompat import assert_same_type_error
from vistrel.errors import DependencyConflictError, _deliver_error


def _deliver_error_py(on_error, error, cause):  # the same signature, in Python
    pass


def _init_py(self, integration, conflict, extra):
    pass


@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((1, 2, 3, 4), {}),
        ((1,), {}),
        ((), {}),
        ((1, 2), {"on_error": 1}),
        ((1, 2, 3), {"nope": 1}),
        ((), {"on_error": 1, "cause": 3}),
    ],
)
def test_argument_errors_read_like_python(args, kwargs):
    assert_same_type_error(
        lambda: _deliver_error(*args, **kwargs),
        lambda: _deliver_error_py(*args, **kwargs),
        rename=("_deliver_error_py", "_deliver_error"),
    )


@pytest.mark.parametrize("args", [(), ("x",), ("x", DependencyConflict("a", "b"), "y", "z")])
def test_method_argument_errors_count_self_like_python(args):
    assert_same_type_error(
        lambda: DependencyConflictError(*args),
        lambda: _init_py(object(), *args),
        rename=("_init_py", "DependencyConflictError.__init__"),
    )


def test_methods_bind_and_carry_function_attributes():
    init = DependencyConflictError.__dict__["__init__"]
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "DependencyConflictError.__init__"
    assert init.__module__ == "vistrel.errors"
    assert str(inspect.signature(init)) == "(self, integration, conflict, extra)"
    error = DependencyConflictError.__new__(DependencyConflictError)
    bound = init.__get__(error, DependencyConflictError)
    assert inspect.ismethod(bound) and bound.__self__ is error
    assert str(inspect.signature(bound)) == "(integration, conflict, extra)"
    assert inspect.getfullargspec(init).args == ["self", "integration", "conflict", "extra"]
    assert init.__get__(None, DependencyConflictError) is init


def test_function_objects_have_a_dict_for_decorators():
    init = DependencyConflictError.__dict__["__init__"]

    @functools.wraps(init)
    def wrapper(*a, **k):
        return init(*a, **k)

    assert wrapper.__wrapped__ is init and wrapper.__qualname__ == init.__qualname__
    init.marker = "kept"
    try:
        assert init.__dict__["marker"] == "kept"
    finally:
        del init.marker


def test_classes_are_made_through_the_base_metaclass():
    from corvane_core.exceptions import BaseError

    from vistrel.errors import VistrelError

    assert type(VistrelError) is type(BaseError)
    assert VistrelError.__abstract__ is True  # the class keyword reached __init_subclass__
    assert DependencyConflictError.__abstract__ is False
    assert DependencyConflictError.__qualname__ == "DependencyConflictError"
    assert pickle.loads(pickle.dumps(DependencyConflictError)) is DependencyConflictError
