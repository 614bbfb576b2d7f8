"""The core library's exception base."""


class BaseError(Exception):
    """Base of the makers' exceptions.

    Subclasses may be declared with the class keyword ``abstract=True``; such
    a class cannot be instantiated itself, only its concrete subclasses can.
    An error is built with one positional message, which is its text form.
    """

    __abstract__ = True

    def __init_subclass__(cls, /, abstract=False, **kwargs):
        super().__init_subclass__(**kwargs)
        cls.__abstract__ = bool(abstract)

    def __new__(cls, *args, **kwargs):
        if cls.__dict__.get("__abstract__", False):
            raise TypeError(f"Can't instantiate abstract error class {cls.__name__}")
        return super().__new__(cls, *args, **kwargs)

    def __init__(self, message, /):
        super().__init__(message)

    def __str__(self):
        return str(self.args[0]) if self.args else ""
