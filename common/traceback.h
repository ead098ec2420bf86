// Traceback entries of our scopes.
#pragma once

#include "common/ref.h"

#include <frameobject.h>

// Gives the pending exception one entry (frame, line) in front of its
// traceback, unless the traceback already starts with an entry of `frame`.
// `address` is the line's address in the frame's line table.
void add_traceback_entry(PyFrameObject* frame, int line, int address);
