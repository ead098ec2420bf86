// The function type: attributes, binding to instances, calls.
#include "warden/function.h"

#include "common/names.h"
#include "common/scope_code.h"
#include "warden/arguments.h"

#include <structmember.h>

#include <cstddef>

namespace {

// More than any function of this module has.
constexpr int max_parameters = 8;

// Unchecked cast: every caller here is a slot, method or getter of function_type, so the object it
// gets is already a Function.
Function* as_function(PyObject* obj) { return reinterpret_cast<Function*>(obj); }

// The object must not be null; xnew_ref is the variant for fields that may be empty.
PyObject* new_ref(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}

PyObject* xnew_ref(PyObject* obj) {
    Py_XINCREF(obj);
    return obj;
}

// The entry point of each call, stored in the vectorcall field by new_function. It binds the
// arguments into a local array and hands them to the definition's C++ body, which opens its own
// scope through enter_call.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    const Function& f = *as_function(callable);
    // Only function_clear empties globals. The body would use them for its frame and its name
    // lookups, so a call that arrives after the collector has cleared the function must end here.
    if (f.globals == nullptr) {
        PyErr_SetString(PyExc_SystemError, "function called after it was cleared");
        return nullptr;
    }
    // The bound defaults are borrowed from the tuple: keep it while they
    // are, whatever a caller assigns to __defaults__ meanwhile.
    Ref defaults = Ref::borrow(f.defaults);
    // bind_arguments expects null slots and fills co_argcount of them. prepare_function refuses
    // definitions with more than max_parameters, which keeps the writes inside this array.
    PyObject* arguments[max_parameters] = {};
    // nargsf may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit; PyVectorcall_NARGS
    // strips it to leave the positional count.
    if (!bind_arguments(f.def->code, defaults.get(), args, PyVectorcall_NARGS(nargsf), kwnames,
                        arguments))
        return nullptr;
    // The body's reference passes to the caller. An empty Ref becomes a null return, with the
    // exception that the body set.
    return f.def->body(f, arguments).release();
}

// Bound to an instance it is a method; through the class, itself.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Pickled and copied by reference, as the interpreter's functions are: the
// qualified name is looked up in the function's module.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return new_ref(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// %U needs a real str, which holds because set_qualname accepts nothing else and function_clear
// leaves qualname in place.
PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Visits every reference the function owns. A new owned field has to be added here, in
// new_function and in function_clear or function_dealloc, or cycles through it are never
// collected. The definition is a plain pointer and the weakref list is not owned, so neither is
// visited.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->spare_frame);
    return 0;
}

// Breaks cycles. Code, name and qualname stay: they hold no cycle, and a
// cleared function must still show and reject calls safely.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    // Py_CLEAR empties the field before it drops the reference, so code run by a destructor finds
    // null here and not a dying object.
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    // The kept frame can refer back to the globals and to other objects, so it can be part of a
    // cycle too.
    Py_CLEAR(f->spare_frame);
    return 0;
}

// Untracks first, so that a collection started during the teardown does not traverse a
// half-emptied object. Weak references are cleared while the fields are still intact, because
// their callbacks may run Python code. function_clear then drops the shared part, and the three
// references it keeps go last.
void function_dealloc(PyObject* self) {
    Function* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->code);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyObject_GC_Del(self);
}

// -- attributes, with the interpreter's rules for assigning them ----------

PyObject* get_code(PyObject* self, void*) { return new_ref(as_function(self)->code); }

// Serves __closure__, which reads as None, as it does for a Python function without free
// variables.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_name(PyObject* self, void*) { return new_ref(as_function(self)->name); }

// Renames this object only. The code object keeps its co_name, so tracebacks go on showing the
// definition's name.
int set_name(PyObject* self, PyObject* value, void*) {
    // A null value means the attribute is being deleted, which is refused with the same message as
    // a wrong type.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    // The new reference is taken before the old one is dropped, so assigning the current object to
    // itself cannot free it.
    Py_INCREF(value);
    Py_SETREF(as_function(self)->name, value);
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) {
    return new_ref(as_function(self)->qualname);
}

// Keeps qualname a non-null str, on which function_repr and function_reduce rely; a changed value
// is also the name that pickling looks up.
int set_qualname(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(as_function(self)->qualname, value);
    return 0;
}

PyObject* or_none(PyObject* value) { return new_ref(value != nullptr ? value : Py_None); }

PyObject* get_defaults(PyObject* self, void*) { return or_none(as_function(self)->defaults); }

// Assigns an attribute that holds an object of one type or nothing (None):
// the interpreter's check and message, and its audit event where it has one
// (None and deletion both empty the attribute: audited as a deletion).
int set_optional(PyObject* self, PyObject** slot, PyObject* value, int (*check)(PyObject*),
                 const char* message, const char* audited) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    if (audited != nullptr) {
        const int audit = value != nullptr
                              ? PySys_Audit("object.__setattr__", "OsO", self, audited, value)
                              : PySys_Audit("object.__delattr__", "Os", self, audited);
        if (audit < 0) return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

int is_tuple(PyObject* value) { return PyTuple_Check(value); }
int is_dict(PyObject* value) { return PyDict_Check(value); }

// Takes effect from the next call of this function. The definition's own tuple is untouched, so
// other functions made from it keep their defaults.
int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_optional(self, &as_function(self)->defaults, value, is_tuple,
                        "__defaults__ must be set to a tuple object", "__defaults__");
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    return or_none(as_function(self)->kwdefaults);
}

// The dictionary is stored and reported but plays no part in calls: function_vectorcall passes
// only the positional defaults to bind_arguments.
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_optional(self, &as_function(self)->kwdefaults, value, is_dict,
                        "__kwdefaults__ must be set to a dict object", "__kwdefaults__");
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    // The new dictionary is stored before it is returned, so entries that a caller adds are there
    // on the next read. After None is assigned the field is null again, and the next read starts
    // with an empty dictionary.
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return new_ref(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_optional(self, &as_function(self)->annotations, value, is_dict,
                        "__annotations__ must be set to a dict object", nullptr);
}

// Entries without a setter, __code__ and __closure__, are read-only.
PyGetSetDef function_getset[] = {
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None, which covers a missing __module__ and the fields of a
// cleared function.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), PY_WRITE_RESTRICTED, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), PY_WRITE_RESTRICTED, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.f(x) with obj put in front of the
// arguments, without building the method object that function_get would return; both routes must
// therefore mean the same. tp_call goes through PyVectorcall_Call to the same vectorcall field.
// With no tp_new and no Py_TPFLAGS_BASETYPE, Python code can neither instantiate nor subclass the
// type.
PyTypeObject function_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "warden.function",                         // tp_name
    sizeof(Function),                          // tp_basicsize
    0,                                         // tp_itemsize
    function_dealloc,                          // tp_dealloc
    offsetof(Function, vectorcall),            // tp_vectorcall_offset
    nullptr,                                   // tp_getattr
    nullptr,                                   // tp_setattr
    nullptr,                                   // tp_as_async
    function_repr,                             // tp_repr
    nullptr,                                   // tp_as_number
    nullptr,                                   // tp_as_sequence
    nullptr,                                   // tp_as_mapping
    nullptr,                                   // tp_hash
    PyVectorcall_Call,                         // tp_call
    nullptr,                                   // tp_str
    PyObject_GenericGetAttr,                   // tp_getattro
    PyObject_GenericSetAttr,                   // tp_setattro
    nullptr,                                   // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,          // tp_flags
    nullptr,                                   // tp_doc
    function_traverse,                         // tp_traverse
    function_clear,                            // tp_clear
    nullptr,                                   // tp_richcompare
    offsetof(Function, weakrefs),              // tp_weaklistoffset
    nullptr,                                   // tp_iter
    nullptr,                                   // tp_iternext
    function_methods,                          // tp_methods
    function_members,                          // tp_members
    function_getset,                           // tp_getset
    nullptr,                                   // tp_base
    nullptr,                                   // tp_dict
    function_get,                              // tp_descr_get
    nullptr,                                   // tp_descr_set
    offsetof(Function, dict),                  // tp_dictoffset
    nullptr,                                   // tp_init
    nullptr,                                   // tp_alloc
    nullptr,                                   // tp_new
    nullptr,                                   // tp_free
    nullptr,                                   // tp_is_gc
    nullptr,                                   // tp_bases
    nullptr,                                   // tp_mro
    nullptr,                                   // tp_cache
    nullptr,                                   // tp_subclasses
    nullptr,                                   // tp_weaklist
    nullptr,                                   // tp_del
    0,                                         // tp_version_tag
    nullptr,                                   // tp_finalize
    nullptr,                                   // tp_vectorcall
};

}  // namespace

// Has to succeed before new_function makes its first object of the type.
bool ready_function_type() { return PyType_Ready(&function_type) == 0; }

bool prepare_function(FunctionDef& def, PyObject* file_name) {
    if (def.parameter_count > max_parameters || def.parameter_count > def.local_count) {
        PyErr_Format(PyExc_SystemError, "bad parameter count of %s", def.qualname);
        return false;
    }
    if (def.qualname_object == nullptr) {
        def.qualname_object = PyUnicode_InternFromString(def.qualname);
        if (def.qualname_object == nullptr) return false;
    }
    if (def.code != nullptr) return true;
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref varnames = Ref::steal(PyTuple_New(def.local_count));
    if (!name || !varnames) return false;
    for (int i = 0; i < def.local_count; ++i) {
        PyObject* local = PyUnicode_InternFromString(def.local_names[i]);
        if (local == nullptr) return false;
        PyTuple_SET_ITEM(varnames.get(), i, local);
    }
    def.code = new_scope_code(file_name, name.get(), def.first_line, def.last_line,
                              varnames.get(), def.parameter_count, CO_OPTIMIZED | CO_NEWLOCALS);
    return def.code != nullptr;
}

// The definition must have passed prepare_function, since its code and qualname objects are used
// unchecked. It must also outlive the function, which keeps only a pointer to it.
Ref new_function(const FunctionDef& def, PyObject* globals, PyObject* builtins,
                 PyObject* annotations) {
    PyObject* module = PyDict_GetItemWithError(globals, names.dunder_name);
    // Null without an exception just means that the globals have no __name__; module then stays
    // null.
    if (module == nullptr && PyErr_Occurred()) return nullptr;

    // The memory comes with its fields unset, so each one is assigned below, the empty ones to
    // null. Nothing after this can fail, so no half-built function is ever deallocated.
    Function* f = PyObject_GC_New(Function, &function_type);
    if (f == nullptr) return nullptr;
    PyCodeObject* code = def.code;
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->code = new_ref(reinterpret_cast<PyObject*>(code));
    f->globals = new_ref(globals);
    f->builtins = new_ref(builtins);
    f->name = new_ref(code->co_name);
    f->qualname = new_ref(def.qualname_object);
    f->module = xnew_ref(module);
    // Starts out sharing the definition's tuple; set_defaults later replaces only this function's
    // reference.
    f->defaults = xnew_ref(def.defaults);
    f->kwdefaults = nullptr;
    f->annotations = xnew_ref(annotations);
    f->doc = new_ref(def.doc != nullptr ? def.doc : Py_None);
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->spare_frame = nullptr;
    // Tracking comes last, because from here on a collection may call function_traverse, which
    // reads all the fields.
    PyObject_GC_Track(f);
    return Ref::steal(f);
}
