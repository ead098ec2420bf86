// The events that the interpreter sends a thread's profile and trace
// functions (sys.setprofile, sys.settrace) for a Python frame, sent for our
// scopes' frames the same way.
#pragma once

#include "common/ref.h"

#include <frameobject.h>

int send_call(PyThreadState* tstate, PyFrameObject* frame);
int send_return(PyThreadState* tstate, PyFrameObject* frame, PyObject* result);

// "call": the frame has just become the thread's current frame. -1 with the
// exception of the trace or profile function set when one raised.
inline int trace_call(PyThreadState* tstate, PyFrameObject* frame) {
    return tstate->use_tracing ? send_call(tstate, frame) : 0;
}

// "exception" to the trace function: the pending exception was raised in
// the frame. A trace function that raises replaces it with its own.
void trace_exception(PyThreadState* tstate, PyFrameObject* frame);

// "return": the frame is about to be left with `result`, or with the
// pending exception when `result` is null. -1 when a trace or profile
// function raised: its exception is pending, in place of the frame's own.
inline int trace_return(PyThreadState* tstate, PyFrameObject* frame, PyObject* result) {
    return tstate->use_tracing ? send_return(tstate, frame, result) : 0;
}
