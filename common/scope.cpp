#include "common/scope.h"

#include "common/traceback.h"

namespace {

// Py_EnterRecursiveCall(""), with its common case inline: the depth
// within the limit. Beyond it the interpreter's own check decides (the
// grace it gives while a RecursionError is being handled included).
bool enter_recursive_call(PyThreadState* tstate) {
    if (++tstate->recursion_depth <= Py_GetRecursionLimit()) return true;
    --tstate->recursion_depth;
    return Py_EnterRecursiveCall("") == 0;
}

// The frame kept by an earlier scope, when nothing but the keeper holds it.
// A frame that someone else got hold of meanwhile (the collector hands out
// what an object refers to) is theirs: it is never revived.
Ref take_spare(PyObject** spare) {
    if (spare == nullptr || *spare == nullptr) return nullptr;
    Ref kept = Ref::steal(*spare);
    *spare = nullptr;
    if (Py_REFCNT(kept.get()) != 1) return nullptr;
    return kept;
}

}  // namespace

void Scope::abandon() {
    if (PyErr_Occurred()) {
        unwind();
    } else if (!leave(Py_None)) {
        PyErr_WriteUnraisable(nullptr);
    }
}

bool Scope::enter(Kind kind, PyCodeObject* code, PyObject* globals, PyObject* locals,
                  PyObject* builtins, PyObject** spare, PyObject* const* arguments,
                  int argument_count) {
    // As for a Python frame: counted before it becomes the current frame.
    tstate_ = PyThreadState_Get();
    if (!enter_recursive_call(tstate_)) return false;
    kind_ = kind;
    first_line_ = code->co_firstlineno;
    spare_ = spare;
    frame_ = take_spare(spare);
    if (frame_) {
        // A kept frame: only its back link, arguments and line are of this call.
        Py_XINCREF(tstate_->frame);
        frame()->f_back = tstate_->frame;
    } else {
        frame_ = Ref::steal(PyFrame_New(tstate_, code, globals, locals));
        if (!frame_) {
            Py_LeaveRecursiveCall();
            return false;
        }
        // The frame would take its builtins from globals; ours are the
        // interpreter's builtins, whatever the module's __builtins__ says.
        Py_INCREF(builtins);
        Py_SETREF(frame()->f_builtins, builtins);
    }
    PyFrameObject* f = frame();
    // A new or kept frame's local slots are empty.
    for (int i = 0; i < argument_count; ++i) {
        Py_INCREF(arguments[i]);
        f->f_localsplus[i] = arguments[i];
    }
    f->f_lineno = first_line_;
    f->f_lasti = line_address(first_line_, first_line_);
    // Like a running frame: frame.clear() must not empty it under our feet,
    // and, as a frame that runs or has run, it has no value stack, so that a
    // trace function's jump (f_lineno = n) is refused before the interpreter
    // looks for the line in the code, which holds no instructions.
    f->f_executing = 1;
    f->f_stacktop = nullptr;
    tstate_->frame = f;
    on_stack_ = true;
    if (trace_call(tstate_, f) != 0) {
        pop();
        return false;
    }
    return true;
}

void Scope::raised(int line) {
    add_traceback_entry(frame(), line, line_address(first_line_, line));
    trace_exception(tstate_, frame());
}

void Scope::unwind() {
    if (!on_stack_) return;
    if (kind_ == Kind::Class && frame()->f_locals != nullptr) {
        // A left class body shows no locals.
        PyDict_Clear(frame()->f_locals);
    }
    trace_return(tstate_, frame(), nullptr);
    pop();
}

// The thread's current frame becomes the frame's back link again.
void Scope::pop() {
    on_stack_ = false;
    PyFrameObject* f = frame();
    f->f_executing = 0;
    tstate_->frame = f->f_back;
    Py_LeaveRecursiveCall();
    if (spare_ != nullptr && Py_REFCNT(f) == 1) keep_spare();
}

// Nobody else holds the frame (no traceback, no tracer, no caller that asked
// for it): emptied of the call's values, it serves the next call.
void Scope::keep_spare() {
    PyFrameObject* f = frame();
    for (int i = 0; i < f->f_code->co_nlocals; ++i) Py_CLEAR(f->f_localsplus[i]);
    Py_CLEAR(f->f_locals);
    Py_CLEAR(f->f_back);
    // What a tracer set on it belonged to that call.
    Py_CLEAR(f->f_trace);
    f->f_trace_lines = 1;
    f->f_trace_opcodes = 0;
    // Releasing the values may have run code that kept a frame of its own,
    // or took a reference to this one.
    if (*spare_ == nullptr && Py_REFCNT(f) == 1) *spare_ = frame_.release();
}
