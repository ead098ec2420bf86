// Argument binding of a function whose parameters are all positional-or-
// keyword, as the interpreter binds the arguments of a Python function,
// with its messages.
#pragma once

#include "common/ref.h"

// Fills `slots` (code->co_argcount of them, null at first) with the values
// of the call's arguments (vectorcall convention), then the missing ones
// from `defaults` (a tuple, or null). All borrowed. False with TypeError
// set (or the error of a keyword comparison).
bool bind_arguments(PyCodeObject* code, PyObject* defaults, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
