"""The main job of the two modules, shown end to end.

`import message` makes the seven document classes; the stand-in document
engine shows what each class statement handed it. `warden` then asks a
local stand-in of the authentication service for access-control lists, once
for each kind of result.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "framework"))

import message  # noqa: E402


def type_name(annotation):
    return getattr(annotation, "__qualname__", repr(annotation))


def show_message():
    print(f"module {message.__name__}: {len(message.__dict__)} names")
    for cls in message.__dict__.values():
        if not (isinstance(cls, type) and cls.__name__.startswith("Vesk")):
            continue
        print(f"\nclass {cls.__name__}({cls.__bases__[0].__name__})")
        received = dict(cls._received)
        print("  namespace: " + ", ".join(received))
        if received.get("__doc__"):
            print(f"  docstring: {received['__doc__']!r}")
        annotations = received["__annotations__"]
        for key, value in received.items():
            if key.startswith("_") and not key.startswith("__"):
                print(f"  {key} = {value!r}")
        for name, annotation in annotations.items():
            print(f"  {name}: {type_name(annotation)} = {received[name]!r}")


def show_warden():
    try:
        import warden
        from auth_service import AuthService
    except ImportError as error:
        print(f"\nwarden: not available ({error})")
        return
    print(f"\nmodule {warden.__name__}: Warden{tuple(warden.Warden.__init__.__defaults__)}")
    with AuthService() as service:
        client = warden.Warden(service.api_root, "demo-app")
        print(f"  role_root = {client.role_root}")
        calls = [
            ("answer", ("demo-key-records", "api-records"), None),
            ("id mismatch", ("demo-key-records", "api-reports"), None),
            ("explained error", ("unknown-key",), None),
            ("unexplained error", ("demo-key-records",), (503, {"detail": "busy"})),
            ("undecodable answer", ("demo-key-records",), (200, b"not json")),
        ]
        for label, args, reply in calls:
            if reply:
                service.respond(*reply)
            else:
                service.reset()
            body, status = client.get_api_acl(*args)
            print(f"  {label:18} get_api_acl{args!r} -> ({body!r}, {status!r})")
        sent = service.requests[-1]
        print(f"  last request: {sent.method} {sent.path} {sent.body.decode()}")


if __name__ == "__main__":
    show_message()
    show_warden()
