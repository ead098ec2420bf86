// Interned names that the start-up and the class statement use, made once
// when a module of this library first starts and kept for the process.
#pragma once

#include "common/ref.h"

struct CommonNames {
    PyObject* dunder_name;         // __name__
    PyObject* dunder_package;      // __package__
    PyObject* dunder_builtins;     // __builtins__
    PyObject* dunder_doc;          // __doc__
    PyObject* dunder_cached;       // __cached__
    PyObject* dunder_spec;         // __spec__
    PyObject* dunder_file;         // __file__
    PyObject* dunder_path;         // __path__
    PyObject* dunder_import;       // __import__
    PyObject* dunder_module;       // __module__
    PyObject* dunder_qualname;     // __qualname__
    PyObject* dunder_annotations;  // __annotations__
    PyObject* dunder_orig_bases;   // __orig_bases__
    PyObject* dunder_prepare;      // __prepare__
    PyObject* dunder_mro_entries;  // __mro_entries__
    PyObject* dunder_getitem;      // __getitem__
    PyObject* dunder_class;        // __class__
    PyObject* parent;              // parent
    PyObject* builtins;            // builtins
    PyObject* dot;                 // .
    PyObject* empty_tuple;
    PyObject* zero;                // the integer 0
};

extern CommonNames names;

// Fills `names` on the first call; false with an exception set on failure.
bool init_common_names();

// Interns each text of `texts` into the matching slot of `slots`; slots
// already filled are kept. False with an exception set on failure.
bool intern_names(const char* const* texts, PyObject** slots, size_t count);
