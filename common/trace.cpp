#include "common/trace.h"

namespace {

// A trace or profile function is never traced itself.
int call_trace(Py_tracefunc func, PyObject* obj, PyThreadState* tstate, PyFrameObject* frame,
               int what, PyObject* arg) {
    if (tstate->tracing) return 0;
    tstate->tracing++;
    tstate->use_tracing = 0;
    int result = func(obj, frame, what, arg);
    tstate->use_tracing = tstate->c_tracefunc != nullptr || tstate->c_profilefunc != nullptr;
    tstate->tracing--;
    return result;
}

// The pending exception, if any, survives a function that succeeds; one
// that fails replaces it.
int call_trace_protected(Py_tracefunc func, PyObject* obj, PyThreadState* tstate,
                         PyFrameObject* frame, int what, PyObject* arg) {
    HeldError pending = HeldError::fetch();
    if (call_trace(func, obj, tstate, frame, what, arg) != 0) return -1;
    pending.restore();
    return 0;
}

}  // namespace

int send_call(PyThreadState* tstate, PyFrameObject* frame) {
    if (tstate->c_tracefunc != nullptr &&
        call_trace_protected(tstate->c_tracefunc, tstate->c_traceobj, tstate, frame,
                             PyTrace_CALL, Py_None) != 0)
        return -1;
    if (tstate->c_profilefunc != nullptr &&
        call_trace_protected(tstate->c_profilefunc, tstate->c_profileobj, tstate, frame,
                             PyTrace_CALL, Py_None) != 0)
        return -1;
    return 0;
}

void trace_exception(PyThreadState* tstate, PyFrameObject* frame) {
    if (!tstate->use_tracing || tstate->c_tracefunc == nullptr) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (value == nullptr) {
        Py_INCREF(Py_None);
        value = Py_None;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    HeldError pending = HeldError::take(type, value, traceback);
    Ref arg = Ref::steal(PyTuple_Pack(3, type, value, traceback != nullptr ? traceback : Py_None));
    if (!arg) {
        // Nothing to report with: the frame's own exception goes on.
        PyErr_Clear();
        pending.restore();
        return;
    }
    if (call_trace(tstate->c_tracefunc, tstate->c_traceobj, tstate, frame, PyTrace_EXCEPTION,
                   arg.get()) == 0)
        pending.restore();
}

int send_return(PyThreadState* tstate, PyFrameObject* frame, PyObject* result) {
    int status = 0;
    if (tstate->c_tracefunc != nullptr &&
        call_trace_protected(tstate->c_tracefunc, tstate->c_traceobj, tstate, frame,
                             PyTrace_RETURN, result) != 0) {
        // The profile function then sees the frame left by an exception.
        result = nullptr;
        status = -1;
    }
    if (tstate->c_profilefunc != nullptr &&
        call_trace_protected(tstate->c_profilefunc, tstate->c_profileobj, tstate, frame,
                             PyTrace_RETURN, result) != 0)
        status = -1;
    return status;
}
