"""Imports the extension modules and shows what they define."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "framework"))

import message  # noqa: E402


def main():
    print(f"module {message.__name__} ({message.__file__})")
    for name in sorted(vars(message)):
        if not name.startswith("_"):
            print(f"  {name}")


if __name__ == "__main__":
    main()
