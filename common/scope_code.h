// The code objects of scopes and their line tables.
//
// A scope runs no bytecode, so its code object has no instructions; its
// line table (co_lnotab) gives every line from the first to the last the
// scope can be at an address of its own, two bytes apart as the
// interpreter's instructions are. A frame whose f_lasti holds a line's
// address reports that line through the interpreter's own lookup
// (PyFrame_GetLineNumber, PyCode_Addr2Line), with or without a trace
// function, as tracebacks, faulthandler and outside samplers read it.
#pragma once

#include "common/ref.h"

// The address of `line` in the table of a code object starting at
// `first_line`.
constexpr int line_address(int first_line, int line) { return 2 * (line - first_line); }

// A code object without instructions, named `name`, for the lines
// `first_line` to `last_line`, with the given local names (the first
// `argcount` of them parameters) and `flags`. NULL with an exception set.
PyCodeObject* new_scope_code(PyObject* file_name, PyObject* name, int first_line, int last_line,
                             PyObject* local_names, int argcount, int flags);

// The highest of `first_line` and the member `line` of each of `items`.
template <class Item>
int last_line_of(int first_line, const Item* items, size_t count, int Item::*line) {
    int last = first_line;
    for (size_t i = 0; i < count; ++i) {
        if (items[i].*line > last) last = items[i].*line;
    }
    return last;
}
