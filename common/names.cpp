/*
 * Fills one process-wide table of interned strings and shared constants. init_common_names views
 * the struct as an array of object pointers, lets intern_names fill the string slots from a
 * parallel text array, then makes the two remaining members. Only null slots are filled, so a call
 * after a failure resumes where the last one stopped.
 */
#include "common/names.h"

CommonNames names;

bool intern_names(const char* const* texts, PyObject** slots, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (slots[i] != nullptr) continue;
        slots[i] = PyUnicode_InternFromString(texts[i]);
        if (slots[i] == nullptr) return false;
    }
    return true;
}

bool init_common_names() {
    static const char* const texts[] = {
        "__name__",     "__package__",    "__builtins__",    "__doc__",
        "__cached__",   "__spec__",       "__file__",        "__path__",
        "__import__",   "__module__",     "__qualname__",    "__annotations__",
        "__orig_bases__", "__prepare__",  "__mro_entries__", "__getitem__",
        "__class__",    "parent",         "builtins",        ".",
    };
    constexpr size_t count = sizeof(texts) / sizeof(texts[0]);
    // Only the total is checked, 20 texts + 2 = 22 members; the texts must also stand in member
    // order.
    static_assert(count + 2 == sizeof(CommonNames) / sizeof(PyObject*),
                  "every name slot has its text");
    if (!intern_names(texts, reinterpret_cast<PyObject**>(&names), count)) return false;
    if (names.empty_tuple == nullptr) {
        names.empty_tuple = PyTuple_New(0);
        if (names.empty_tuple == nullptr) return false;
    }
    if (names.zero == nullptr) {
        names.zero = PyLong_FromLong(0);
        if (names.zero == nullptr) return false;
    }
    return true;
}
