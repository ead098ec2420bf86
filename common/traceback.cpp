#include "common/traceback.h"

void add_traceback_entry(PyFrameObject* frame, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // One entry per scope: the outermost entry may already be this frame's,
    // for instance when the exception passed through it before.
    const bool has_entry =
        tb != nullptr && reinterpret_cast<PyTracebackObject*>(tb)->tb_frame == frame;
    PyErr_Restore(type, value, tb);
    if (has_entry) return;

    // The interpreter takes an entry's line from the frame; our frames report
    // their stored line, so the failing step's line is stored for the moment.
    const int current = frame->f_lineno;
    frame->f_lineno = line;
    PyTraceBack_Here(frame);
    frame->f_lineno = current;
}
