// Scopes: the interpreter frames in which a module's steps, a class body or
// a function call run.
//
// Our code runs no bytecode, so a scope's frame carries an empty code object
// and reports the line that the running step stored in it: while f_trace is
// set (None counts, and reads back as None) the interpreter's f_lineno is the
// stored line rather than one computed from the code's line table.
#pragma once

#include "common/ref.h"

#include <frameobject.h>

// The code object of a scope: no instructions, the given local names (the
// first `argcount` of them parameters), `flags` for the frame's kind of
// locals. NULL with an exception set on failure.
PyCodeObject* new_scope_code(PyObject* file_name, PyObject* name, int first_line,
                             PyObject* local_names, int argcount, int flags);

class Scope {
public:
    enum class Kind { Module, Class, Function };

    Scope() = default;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // A scope still on the frame stack (an early return) is popped.
    ~Scope() { leave(); }

    // Makes the scope's frame, its back link the thread's current frame, and
    // makes it the current frame. False with an exception set on failure.
    // With `spare`, a frame of the same code, globals and builtins kept there
    // by an earlier scope is taken instead of a new one, and the frame is
    // kept there again when the scope is left and nothing else holds it.
    bool enter(Kind kind, PyCodeObject* code, PyObject* globals, PyObject* locals,
               PyObject* builtins, PyObject** spare = nullptr);

    void set_line(int line) { frame()->f_lineno = line; }
    int line() const { return frame()->f_lineno; }

    // Function scopes: gives local slot `index` the value (a new reference).
    void bind_local(int index, PyObject* value) {
        Py_INCREF(value);
        Py_XSETREF(frame()->f_localsplus[index], value);
    }

    // A step failed at `line`: the traceback entry of this scope goes on the
    // pending exception, the frame shows the locals of a left scope, and the
    // scope is popped.
    void fail(int line);

    // Pops the frame: the thread's current frame becomes its back link again.
    void leave();

    PyFrameObject* frame() const { return frame_.as<PyFrameObject>(); }

private:
    void keep_spare();

    Kind kind_ = Kind::Module;
    Ref frame_;
    bool on_stack_ = false;
    PyObject** spare_ = nullptr;
};
