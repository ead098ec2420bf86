#include "common/scope.h"

#include "common/names.h"
#include "common/traceback.h"

PyCodeObject* new_scope_code(PyObject* file_name, PyObject* name, int first_line,
                             PyObject* local_names, int argcount, int flags) {
    Ref no_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!no_bytes) return nullptr;
    PyObject* empty = names.empty_tuple;
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(local_names));
    return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, no_bytes.get(), empty,
                                     empty, local_names, empty, empty, file_name, name,
                                     first_line, no_bytes.get());
}

bool Scope::enter(Kind kind, PyCodeObject* code, PyObject* globals, PyObject* locals,
                  PyObject* builtins, PyObject** spare) {
    PyThreadState* tstate = PyThreadState_Get();
    spare_ = spare;
    if (spare != nullptr && *spare != nullptr) {
        // A kept frame: only its back link and line are of the last call.
        frame_ = Ref::steal(*spare);
        *spare = nullptr;
        Py_XINCREF(tstate->frame);
        frame()->f_back = tstate->frame;
    } else {
        frame_ = Ref::steal(PyFrame_New(tstate, code, globals, locals));
    }
    if (!frame_) return false;
    kind_ = kind;
    PyFrameObject* f = frame();
    // The frame would take its builtins from globals; ours are the
    // interpreter's builtins, whatever the module's __builtins__ says.
    Py_INCREF(builtins);
    Py_SETREF(f->f_builtins, builtins);
    Py_INCREF(Py_None);
    Py_XSETREF(f->f_trace, Py_None);
    f->f_lineno = code->co_firstlineno;
    // Like a running frame: frame.clear() must not empty it under our feet.
    f->f_executing = 1;
    tstate->frame = f;
    on_stack_ = true;
    return true;
}

void Scope::fail(int line) {
    add_traceback_entry(frame(), line);
    if (kind_ == Kind::Class && frame()->f_locals != nullptr) {
        // A left class body shows no locals.
        PyDict_Clear(frame()->f_locals);
    }
    leave();
}

void Scope::leave() {
    if (!on_stack_) return;
    on_stack_ = false;
    PyFrameObject* f = frame();
    f->f_executing = 0;
    PyThreadState_Get()->frame = f->f_back;
    if (spare_ != nullptr && Py_REFCNT(f) == 1) keep_spare();
}

// Nobody else holds the frame (no traceback, no caller that asked for it):
// emptied of the call's values, it serves the next call.
void Scope::keep_spare() {
    PyFrameObject* f = frame();
    for (int i = 0; i < f->f_code->co_nlocals; ++i) Py_CLEAR(f->f_localsplus[i]);
    Py_CLEAR(f->f_locals);
    Py_CLEAR(f->f_back);
    // Releasing the values may have run code that kept a frame of its own,
    // or took a reference to this one.
    if (*spare_ == nullptr && Py_REFCNT(f) == 1) *spare_ = frame_.release();
}
