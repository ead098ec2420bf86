"""Stand-in for the framework's field library.

Field objects do nothing but keep the arguments they were built with, so
tests and the demo can show exactly what a document class declared.
"""

__all__ = [
    "Field",
    "StringField",
    "IntField",
    "BooleanField",
    "DictField",
    "ByteField",
    "TimestampField",
    "FloatField",
    "DecimalField",
]

_KEYWORDS = ("description", "required", "default", "sample")


class Field:
    def __init__(self, **kwargs):
        for key in kwargs:
            if key not in _KEYWORDS:
                raise TypeError(
                    f"{type(self).__name__}() got an unexpected keyword argument {key!r}"
                )
        self.args = ()
        self.kwargs = dict(kwargs)

    def __repr__(self):
        parts = [repr(a) for a in self.args]
        parts += [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"{type(self).__name__}({', '.join(parts)})"


class StringField(Field):
    pass


class IntField(Field):
    pass


class BooleanField(Field):
    pass


class DictField(Field):
    pass


class ByteField(Field):
    pass


class TimestampField(Field):
    pass


class FloatField(Field):
    pass


class DecimalField(Field):
    pass
