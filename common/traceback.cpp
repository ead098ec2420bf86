#include "common/traceback.h"

namespace {

// A new entry (frame, line) in front of `next`, made as the interpreter
// makes the entries of its own frames.
PyObject* new_entry(PyObject* next, PyFrameObject* frame, int line, int address) {
    PyTracebackObject* tb = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
    if (tb == nullptr) return nullptr;
    Py_XINCREF(next);
    tb->tb_next = reinterpret_cast<PyTracebackObject*>(next);
    Py_INCREF(frame);
    tb->tb_frame = frame;
    tb->tb_lasti = address;
    tb->tb_lineno = line;
    PyObject_GC_Track(tb);
    return reinterpret_cast<PyObject*>(tb);
}

}  // namespace

void add_traceback_entry(PyFrameObject* frame, int line, int address) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // One entry per scope: the outermost entry may already be this frame's,
    // for instance when the exception passed through it before.
    if (tb != nullptr && reinterpret_cast<PyTracebackObject*>(tb)->tb_frame == frame) {
        PyErr_Restore(type, value, tb);
        return;
    }
    PyObject* entry = new_entry(tb, frame, line, address);
    if (entry == nullptr) {
        // No room for the entry: the failure to make it goes with the
        // exception, as the interpreter's own entries do.
        _PyErr_ChainExceptions(type, value, tb);
        return;
    }
    Py_XDECREF(tb);
    PyErr_Restore(type, value, entry);
}
