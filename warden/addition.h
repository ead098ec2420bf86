// Appending a text to a value, as `value + text` does.
#pragma once

#include "common/ref.h"

// An exact string is joined with the text directly; anything else goes
// through the interpreter's addition, the value as the left operand.
inline Ref add_text(PyObject* value, PyObject* text) {
    if (PyUnicode_CheckExact(value)) return Ref::steal(PyUnicode_Concat(value, text));
    return Ref::steal(PyNumber_Add(value, text));
}
