"""Checks that a native callable fails exactly as its Python twin would."""

import pytest


def assert_same_type_error(ours, theirs, rename):
    """Runs both thunks; both must raise TypeError, with the same text once
    `rename` = (python_name, our_name) is applied to Python's."""
    with pytest.raises(TypeError) as our_error:
        ours()
    with pytest.raises(TypeError) as their_error:
        theirs()
    python_name, our_name = rename
    assert str(our_error.value) == str(their_error.value).replace(python_name, our_name)
