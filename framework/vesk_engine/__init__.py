"""Stand-in for the framework's document engine.

The metaclass builds a plain class and records what it was handed; the two
fields keep their arguments. Nothing is validated or stored.
"""

from vesk_fields import Field

__all__ = [
    "DocumentMeta",
    "Document",
    "EmbeddedDocument",
    "EmbeddedDocumentField",
    "ListField",
    "received_classes",
]

# Every class the metaclass made, in creation order.
received_classes = []


class EmbeddedDocumentField(Field):
    def __init__(self, *, document_type):
        super().__init__()
        self.kwargs = {"document_type": document_type}


class ListField(Field):
    def __init__(self, field, /):
        super().__init__()
        self.args = (field,)


class DocumentMeta(type):
    def __new__(mcls, name, bases, namespace):
        received = list(namespace.items())
        cls = super().__new__(mcls, name, bases, dict(namespace))
        cls._received = received
        # The two bases themselves are not documents anyone declared.
        if any(isinstance(base, DocumentMeta) for base in bases):
            received_classes.append(cls)
        return cls


class Document(metaclass=DocumentMeta):
    pass


class EmbeddedDocument(metaclass=DocumentMeta):
    pass
