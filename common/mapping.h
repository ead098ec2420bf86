// Item access on a class namespace, which may be any mapping that a
// metaclass's __prepare__ returned.
#pragma once

#include "common/ref.h"

// Item assignment; exact dictionaries take the direct path.
inline bool mapping_set(PyObject* mapping, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(mapping)) return PyDict_SetItem(mapping, key, value) == 0;
    return PyObject_SetItem(mapping, key, value) == 0;
}

// Item lookup in which a KeyError means "no entry": returns the value, or
// an empty Ref with no exception set when there is none, or an empty Ref
// with the lookup's other exception set.
inline Ref mapping_get(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) return Ref::borrow(PyDict_GetItemWithError(mapping, key));
    Ref value = Ref::steal(PyObject_GetItem(mapping, key));
    if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return value;
}

// NameError "name '%s' is not defined".
inline void raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}
