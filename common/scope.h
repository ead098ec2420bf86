// Scopes: the interpreter frames in which a module's steps, a class body or
// a function call run.
//
// To every tool a scope's frame is a Python frame: entering one counts
// towards the recursion limit and sends the "call" events to the thread's
// profile and trace functions, leaving it the "return" events; its current
// line is both f_lineno (what a frame with a trace function reports) and
// the address of that line in its code's line table in f_lasti (what the
// interpreter reads otherwise).
#pragma once

#include "common/ref.h"
#include "common/scope_code.h"
#include "common/trace.h"

#include <frameobject.h>

class Scope {
public:
    enum class Kind { Module, Class, Function };

    Scope() = default;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // A scope still on the frame stack (an early return) is left: with the
    // pending exception when there is one.
    ~Scope() {
        if (on_stack_) abandon();
    }

    // Makes the scope's frame, its back link the thread's current frame, its
    // first local slots holding `arguments` (borrowed), and makes it the
    // current frame. False with an exception set on failure, the frame
    // stack as it was.
    // With `spare`, a frame of the same code, globals and builtins kept there
    // by an earlier scope is taken instead of a new one when nothing else
    // holds it, and the frame is kept there again when the scope is left and
    // nothing else holds it.
    bool enter(Kind kind, PyCodeObject* code, PyObject* globals, PyObject* locals,
               PyObject* builtins, PyObject** spare = nullptr,
               PyObject* const* arguments = nullptr, int argument_count = 0);

    void set_line(int line) {
        PyFrameObject* f = frame();
        f->f_lineno = line;
        f->f_lasti = line_address(first_line_, line);
    }
    int line() const { return frame()->f_lineno; }

    // Function scopes: gives local slot `index` the value (a new reference).
    void bind_local(int index, PyObject* value) {
        Py_INCREF(value);
        Py_XSETREF(frame()->f_localsplus[index], value);
    }

    // The pending exception was raised by the step at `line`: it gets this
    // scope's traceback entry (unless it has one already) and the trace
    // function hears of it.
    void raised(int line);

    // Leaves the scope with the pending exception: the frame shows the
    // locals of a left scope, the "return" events go out, the frame is
    // popped.
    void unwind();

    // A step failed at `line`: raised(line), then unwind().
    void fail(int line) {
        raised(line);
        unwind();
    }

    // Leaves the scope with `result` (borrowed): the "return" events go out
    // and the frame is popped. False, with that exception set and the frame
    // popped all the same, when a profile or trace function raised.
    bool leave(PyObject* result) {
        if (!on_stack_) return true;
        const bool traced = trace_return(tstate_, frame(), result) == 0;
        pop();
        return traced;
    }

    PyFrameObject* frame() const { return frame_.as<PyFrameObject>(); }

private:
    void abandon();
    void pop();
    void keep_spare();

    Kind kind_ = Kind::Module;
    PyThreadState* tstate_ = nullptr;
    int first_line_ = 0;
    Ref frame_;
    bool on_stack_ = false;
    PyObject** spare_ = nullptr;
};
