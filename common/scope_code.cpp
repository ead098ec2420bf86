#include "common/scope_code.h"

#include "common/names.h"

PyCodeObject* new_scope_code(PyObject* file_name, PyObject* name, int first_line, int last_line,
                             PyObject* local_names, int argcount, int flags) {
    const int steps = last_line > first_line ? last_line - first_line : 0;
    // co_lnotab: one (address increment, line increment) pair per line.
    Ref lnotab = Ref::steal(PyBytes_FromStringAndSize(nullptr, 2 * static_cast<Py_ssize_t>(steps)));
    Ref no_code = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!lnotab || !no_code) return nullptr;
    char* pairs = PyBytes_AS_STRING(lnotab.get());
    for (int i = 0; i < steps; ++i) {
        pairs[2 * i] = static_cast<char>(line_address(0, 1));
        pairs[2 * i + 1] = 1;
    }
    PyObject* empty = names.empty_tuple;
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(local_names));
    return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, no_code.get(), empty,
                                     empty, local_names, empty, empty, file_name, name,
                                     first_line, lnotab.get());
}
