/*
 * Binds the arguments of one call to an array with one slot per parameter, following Python's
 * rules and error texts. bind_arguments places positional values first, then keywords, then checks
 * for surplus and missing arguments, and fills defaults last. A null slot is the sole mark of an
 * unbound parameter, so the caller must pass the slots cleared. Slots receive borrowed pointers,
 * and a failed call may leave some of them filled.
 */
#include "warden/arguments.h"

namespace {

PyObject* parameter_name(PyCodeObject* code, Py_ssize_t i) {
    return PyTuple_GET_ITEM(code->co_varnames, i);
}

// The parameter that a keyword names: -1 when none, -2 on a comparison
// error. Names are interned, so pointers nearly always match.
Py_ssize_t keyword_parameter(PyCodeObject* code, PyObject* keyword) {
    // Identity is tried on all parameters first because it is cheap and cannot fail. The bound is
    // co_argcount since co_varnames may list further locals, which no keyword may name.
    for (Py_ssize_t j = 0; j < code->co_argcount; ++j) {
        if (parameter_name(code, j) == keyword) return j;
    }
    for (Py_ssize_t j = 0; j < code->co_argcount; ++j) {
        // Catches an equal string that is a different object; a str subclass may run its own
        // comparison here, which can raise.
        int equal = PyObject_RichCompareBool(keyword, parameter_name(code, j), Py_EQ);
        if (equal > 0) return j;
        if (equal < 0) return -2;
    }
    return -1;
}

bool bind_keywords(PyCodeObject* code, PyObject* const* values, PyObject* kwnames,
                   PyObject** slots) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", code->co_name);
            return false;
        }
        Py_ssize_t j = keyword_parameter(code, keyword);
        if (j == -2) return false;
        if (j == -1) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         code->co_name, keyword);
            return false;
        }
        // Filled either by a positional value or by an earlier keyword: for a first parameter a,
        // f(1, a=2) ends here.
        if (slots[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         code->co_name, keyword);
            return false;
        }
        slots[j] = values[i];
    }
    return true;
}

void raise_too_many_positional(PyCodeObject* code, Py_ssize_t given, Py_ssize_t defcount) {
    const Py_ssize_t count = code->co_argcount;
    // With 3 parameters, 1 default and 4 values given: "takes from 2 to 3 positional arguments but
    // 4 were given". The singular appears only for exactly one parameter without a default.
    Ref sig = defcount != 0
                  ? Ref::steal(PyUnicode_FromFormat("from %zd to %zd", count - defcount, count))
                  : Ref::steal(PyUnicode_FromFormat("%zd", count));
    if (!sig) return;
    const bool plural = defcount != 0 || count != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 code->co_name, sig.get(), plural ? "s" : "", given,
                 given == 1 ? "was" : "were");
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
Ref missing_names_text(PyObject* names) {
    // Needs at least one name. For four names the tail is ", 'c', and 'd'", the head joins to
    // "'a', 'b'", and the two are concatenated.
    Py_ssize_t n = PyList_GET_SIZE(names);
    if (n == 1) return Ref::borrow(PyList_GET_ITEM(names, 0));
    if (n == 2)
        return Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0),
                                               PyList_GET_ITEM(names, 1)));
    Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, n - 2),
                                               PyList_GET_ITEM(names, n - 1)));
    Ref head = Ref::steal(PyList_GetSlice(names, 0, n - 2));
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!tail || !head || !comma) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(comma.get(), head.get()));
    if (!joined) return nullptr;
    return Ref::steal(PyUnicode_Concat(joined.get(), tail.get()));
}

void raise_missing(PyCodeObject* code, Py_ssize_t missing, Py_ssize_t required,
                   PyObject* const* slots) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return;
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (slots[i] != nullptr) continue;
        // The repr supplies the quotes around each name in the message.
        Ref name = Ref::steal(PyObject_Repr(parameter_name(code, i)));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return;
    }
    Ref text = missing_names_text(names.get());
    if (!text) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U",
                 code->co_name, static_cast<int>(missing), missing == 1 ? "" : "s",
                 text.get());
}

}  // namespace

bool bind_arguments(PyCodeObject* code, PyObject* defaults, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const Py_ssize_t count = code->co_argcount;
    const Py_ssize_t n = nargs < count ? nargs : count;
    for (Py_ssize_t j = 0; j < n; ++j) slots[j] = args[j];

    // Keyword values follow all nargs positional ones, surplus included, hence nargs and not n.
    // Keyword errors are raised before the surplus check, so they win when a call has both.
    if (kwnames != nullptr && !bind_keywords(code, args + nargs, kwnames, slots)) return false;

    // Defaults belong to the last parameters, so there must be no more of them than parameters.
    const Py_ssize_t defcount = defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
    if (nargs > count) {
        raise_too_many_positional(code, nargs, defcount);
        return false;
    }
    // All slots were filled by position, and a keyword for any of them has already failed as a
    // duplicate.
    if (nargs == count) return true;

    // Parameters before the first one with a default must have been given.
    const Py_ssize_t required = count - defcount;
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = nargs; i < required; ++i) {
        if (slots[i] == nullptr) ++missing;
    }
    if (missing != 0) {
        raise_missing(code, missing, required, slots);
        return false;
    }
    // Skips defaults whose parameters were given by position. With 4 parameters, 2 defaults and 3
    // positional values, required is 2 and i starts at 1, so only slots[3] is considered, and it
    // keeps a keyword's value if it has one.
    for (Py_ssize_t i = n > required ? n - required : 0; i < defcount; ++i) {
        if (slots[required + i] == nullptr) slots[required + i] = PyTuple_GET_ITEM(defaults, i);
    }
    return true;
}
