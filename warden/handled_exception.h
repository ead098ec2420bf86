// The exception that an except clause caught, while its handler runs.
#pragma once

#include "common/ref.h"

// Takes the pending exception off the thread and makes it the thread's
// handled exception (what sys.exc_info() reports, and the __context__ of
// what the handler raises) until the guard goes; then the handled
// exception before it is current again and the caught one is released.
class HandledException {
public:
    HandledException() : tstate_(PyThreadState_Get()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        // As the interpreter's handlers see it: the traceback on the value.
        if (value != nullptr)
            PyException_SetTraceback(value, traceback != nullptr ? traceback : Py_None);
        item_.exc_type = type;
        item_.exc_value = value;
        item_.exc_traceback = traceback;
        item_.previous_item = tstate_->exc_info;
        tstate_->exc_info = &item_;
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    ~HandledException() {
        tstate_->exc_info = item_.previous_item;
        // Code run by the handler may have replaced the item's values; it
        // owns whatever it holds now.
        Py_XDECREF(item_.exc_type);
        Py_XDECREF(item_.exc_value);
        Py_XDECREF(item_.exc_traceback);
    }

    PyObject* value() const { return item_.exc_value; }

private:
    PyThreadState* tstate_;
    _PyErr_StackItem item_{};
};
