// The functions of this module's classes: objects that look and bind like
// the interpreter's own functions, whose bodies are C++.
#pragma once

#include "common/ref.h"

struct Function;

// A function's body: gets the function and its bound arguments (borrowed,
// one per parameter) and returns the call's result, or an empty Ref with
// the exception set.
using FunctionBody = Ref (*)(const Function& function, PyObject* const* arguments);

// What a function definition fixes, the same for every function that it
// makes.
struct FunctionDef {
    const char* name;
    const char* qualname;
    int first_line;
    const char* const* local_names;  // the parameters first
    int local_count;
    int parameter_count;
    int last_line;  // of the steps, where a call's traceback entries point
    FunctionBody body;

    // Made once (prepare_function and the definition's own preparation).
    PyCodeObject* code = nullptr;
    PyObject* qualname_object = nullptr;
    PyObject* defaults = nullptr;  // tuple, or null for none
    PyObject* doc = nullptr;       // null: no docstring
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* code;
    PyObject* globals;
    PyObject* builtins;     // the builtins of its calls' scopes
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* defaults;     // null: none
    PyObject* kwdefaults;   // null: none
    PyObject* annotations;  // null until asked for
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    // The frame of the last call, kept for the next one (see Scope).
    mutable PyObject* spare_frame;
};

// Readies the function type; false with an exception set on failure.
bool ready_function_type();

// Makes the definition's code object, named after the function, with its
// local names and first line, in the module's file. False with an exception
// set on failure.
bool prepare_function(FunctionDef& def, PyObject* file_name);

// A new function of the definition: its __globals__ and __module__ from
// the module's dictionary, calls scoped with `builtins`, and the
// annotations given.
Ref new_function(const FunctionDef& def, PyObject* globals, PyObject* builtins,
                 PyObject* annotations);
