// The class statement: bases, metaclass, namespace, body, class, binding.
#include "common/class_statement.h"

#include "common/class_body.h"
#include "common/mapping.h"
#include "common/names.h"
#include "common/scope_code.h"

#include <cstring>

namespace {

// Step 1: the base names, looked up in the module, then the builtins.
Ref declared_bases(ModuleRun& run, const ClassDef& def) {
    Py_ssize_t n = PyTuple_GET_SIZE(def.base_names);
    // The slots start out null and are filled in order. On an early return the partly filled tuple
    // is simply dropped, which is allowed as nothing else has seen it.
    Ref bases = Ref::steal(PyTuple_New(n));
    if (!bases) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(def.base_names, i);
        PyObject* base = PyDict_GetItemWithError(run.dict, key);
        // The builtins are tried only when the name is absent from the module. If the first lookup
        // raised, that exception is kept and returned.
        if (base == nullptr && !PyErr_Occurred())
            base = PyDict_GetItemWithError(run.builtins.get(), key);
        if (base == nullptr) {
            if (!PyErr_Occurred()) raise_name_error(key);
            return nullptr;
        }
        // The dictionary lookup lends its reference, while PyTuple_SET_ITEM takes one over, so the
        // tuple needs a reference of its own.
        Py_INCREF(base);
        PyTuple_SET_ITEM(bases.get(), i, base);
    }
    return bases;
}

// An attribute lookup in which an error counts as absence: 1 present, 0
// absent, -1 with the exception set. Running out of memory, and exceptions
// outside the Exception family (an interrupt, an exit), are never taken for
// absence.
int has_attribute(PyObject* obj, PyObject* name) {
    PyObject* value;
    const int found = _PyObject_LookupAttr(obj, name, &value);
    Py_XDECREF(value);
    if (found >= 0) return found;
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
        return -1;
    PyErr_Clear();
    return 0;
}

// Appends the items of what a base's __mro_entries__ returned.
bool extend_with_entries(PyObject* list, PyObject* entries) {
    // Exact lists and tuples are read by index. Whatever else was returned, including instances of
    // their subclasses, goes through the iterator protocol, and a result that is not iterable
    // fails there with a TypeError.
    if (PyList_CheckExact(entries) || PyTuple_CheckExact(entries)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(entries);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyList_Append(list, PySequence_Fast_GET_ITEM(entries, i)) < 0) return false;
        }
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(entries));
    if (!it) return false;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (PyList_Append(list, item.get()) < 0) return false;
    }
    // PyIter_Next returns null both at the end and on an error, so the exception state decides
    // which of the two ended the loop.
    return !PyErr_Occurred();
}

// Step 2: bases that are not types may stand for others (__mro_entries__).
Ref resolve_bases(PyObject* declared) {
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(declared); ++i) {
        PyObject* base = PyTuple_GET_ITEM(declared, i);
        const int has_entries =
            PyType_Check(base) ? 0 : has_attribute(base, names.dunder_mro_entries);
        if (has_entries < 0) return nullptr;
        if (!has_entries) {
            if (PyList_Append(resolved.get(), base) < 0) return nullptr;
            continue;
        }
        Ref method = Ref::steal(PyObject_GetAttr(base, names.dunder_mro_entries));
        if (!method) return nullptr;
        Ref entries = Ref::steal(PyObject_CallOneArg(method.get(), declared));
        if (!entries || !extend_with_entries(resolved.get(), entries.get())) return nullptr;
    }
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// Step 3: the most derived of the bases' types. Borrowed: the bases keep it.
PyObject* choose_metaclass(PyObject* bases) {
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    // The search starts from the first base's type, or from `type` when there are no bases. With
    // bases whose types are `type` and M, a subclass of `type`, the second pass replaces `type`
    // with M. Two metaclasses of which neither derives from the other end in the TypeError.
    PyTypeObject* winner = n > 0 ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* type = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, type)) continue;
        if (PyType_IsSubtype(type, winner)) {
            winner = type;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(winner);
}

// Step 5's error: the namespace has no __getitem__.
void raise_not_a_mapping(PyObject* meta, PyObject* ns) {
    Ref meta_name = Ref::steal(PyObject_GetAttr(meta, names.dunder_name));
    if (!meta_name) {
        // Only a missing __name__ is replaced by the placeholder. An exception of another kind
        // raised by the lookup stays set and is what the caller reports instead of the TypeError.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
        PyErr_Clear();
        meta_name = Ref::steal(PyUnicode_FromString("<metaclass>"));
        if (!meta_name) return;
    }
    Ref type_name =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(ns)), names.dunder_name));
    if (!type_name) return;
    Ref format = Ref::steal(PyUnicode_FromString("%s.__prepare__() must return a mapping, not %s"));
    Ref pair = Ref::steal(PyTuple_Pack(2, meta_name.get(), type_name.get()));
    if (!format || !pair) return;
    Ref message = Ref::steal(PyUnicode_Format(format.get(), pair.get()));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
}

// Steps 4 and 5: the namespace, from the metaclass's __prepare__.
Ref prepare_namespace(ModuleRun& run, const ClassDef& def, PyObject* meta, PyObject* bases) {
    const int has_prepare = has_attribute(meta, names.dunder_prepare);
    if (has_prepare < 0) return nullptr;
    if (!has_prepare) return Ref::steal(PyDict_New());
    Ref prepare = Ref::steal(PyObject_GetAttr(meta, names.dunder_prepare));
    if (!prepare) return nullptr;
    run.scope.set_line(def.line);
    PyObject* args[] = {def.name_object, bases};
    Ref ns = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
    if (!ns) return nullptr;
    const int has_getitem = has_attribute(ns.get(), names.dunder_getitem);
    if (has_getitem < 0) return nullptr;
    if (!has_getitem) {
        raise_not_a_mapping(meta, ns.get());
        return nullptr;
    }
    return ns;
}

// Step 6's __module__: the module's global __name__ as it stands now.
Ref module_name(ModuleRun& run) {
    PyObject* name = PyDict_GetItemWithError(run.dict, names.dunder_name);
    if (name == nullptr && !PyErr_Occurred())
        name = PyDict_GetItemWithError(run.builtins.get(), names.dunder_name);
    if (name == nullptr && !PyErr_Occurred()) raise_name_error(names.dunder_name);
    // When the name was not found the exception is already set, and the null pointer becomes the
    // empty Ref that the caller tests for.
    return Ref::borrow(name);
}

// Step 6: the standard entries, in the module scope.
bool write_standard_entries(const ClassDef& def, PyObject* ns, PyObject* module_name) {
    // A namespace from __prepare__ can observe each write, so the order of these entries is
    // visible to Python code. They must also precede the body, which may read or replace them.
    if (!mapping_set(ns, names.dunder_module, module_name)) return false;
    if (def.doc_object != nullptr && !mapping_set(ns, names.dunder_doc, def.doc_object))
        return false;
    // The qualified name is just the class name, because the class is bound directly in the module
    // and has no enclosing class or function.
    if (!mapping_set(ns, names.dunder_qualname, def.name_object)) return false;
    // annotate expects to find this dictionary, so it is created before the first statement runs.
    // A class with no annotated assignment gets no __annotations__ entry here.
    if (def.has_annotations) {
        Ref annotations = Ref::steal(PyDict_New());
        if (!annotations || !mapping_set(ns, names.dunder_annotations, annotations.get()))
            return false;
    }
    return true;
}

// Step 10: the declared bases are kept when resolving changed them.
bool write_orig_bases(PyObject* ns, PyObject* declared, PyObject* resolved) {
    Py_ssize_t n = PyTuple_GET_SIZE(declared);
    if (n == 0) return true;
    // Different lengths settle the question without a comparison and also keep the loop from
    // indexing past the end of resolved. With equal lengths, (A, g) resolved to (A, B) differs at
    // index 1, and the declared tuple (A, g) is written. The comparison may run a base's __eq__,
    // so it can fail.
    bool differ = PyTuple_GET_SIZE(resolved) != n;
    for (Py_ssize_t i = 0; !differ && i < n; ++i) {
        int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(resolved, i),
                                             PyTuple_GET_ITEM(declared, i), Py_EQ);
        if (equal < 0) return false;
        differ = equal == 0;
    }
    return !differ || mapping_set(ns, names.dunder_orig_bases, declared);
}

// Step 11: the metaclass makes the class.
Ref make_class(ModuleRun& run, const ClassDef& def, PyObject* meta, PyObject* bases,
               PyObject* ns) {
    // The class is created after the body has run, but an error raised by the metaclass belongs to
    // the line of the class statement in the module scope.
    run.scope.set_line(def.line);
    PyObject* args[] = {def.name_object, bases, ns};
    return Ref::steal(PyObject_Vectorcall(meta, args, 3, nullptr));
}

// The names, constants and call keywords of an expression tree.
bool prepare_expr(Expr& e) {
    // An object that is already there is kept, so preparing the same tree again makes nothing
    // twice. The base and the arguments are visited in either case, which lets a second attempt
    // finish what a failed one left undone.
    if (e.object == nullptr) {
        switch (e.kind) {
            case Expr::Kind::Constant:
            case Expr::Kind::Copy:
                e.object = e.make();
                break;
            case Expr::Kind::StrCall:
                e.object = PyUnicode_InternFromString("str");
                break;
            default:
                if (e.text != nullptr) e.object = PyUnicode_InternFromString(e.text);
                break;
        }
        // A null object is an error only if something should have been made. A call through `base`
        // has neither text nor maker, and it rightly keeps a null object.
        if (e.object == nullptr && (e.text != nullptr || e.make != nullptr ||
                                    e.kind == Expr::Kind::StrCall))
            return false;
    }
    if (e.base != nullptr && !prepare_expr(*e.base)) return false;
    // ClassBody::call copies its arguments into arrays of this fixed size without a check of its
    // own, so the limit has to be enforced here.
    if (e.arg_count > max_call_args) {
        PyErr_Format(PyExc_SystemError, "a call of more than %zu arguments", max_call_args);
        return false;
    }
    size_t keywords = 0;
    for (size_t i = 0; i < e.arg_count; ++i) {
        if (!prepare_expr(*e.args[i].value)) return false;
        if (e.args[i].keyword != nullptr) ++keywords;
    }
    if (keywords > 0 && e.kwnames == nullptr) {
        Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords)));
        if (!kwnames) return false;
        // The keywords are taken to be the last entries of the table. With three arguments and one
        // keyword, i starts at 3 - 1 = 2 and k at 0. A positional argument placed after a keyword
        // would break this, as its null keyword would be read as a string.
        for (size_t i = e.arg_count - keywords, k = 0; i < e.arg_count; ++i, ++k) {
            PyObject* keyword = PyUnicode_InternFromString(e.args[i].keyword);
            if (keyword == nullptr) return false;
            PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(k), keyword);
        }
        // The tuple is stored only once it is full, so a failure on the way leaves kwnames null
        // and the next attempt builds it from the start.
        e.kwnames = kwnames.release();
    }
    return true;
}

// The builtin types that a class body may name.
PyObject* builtin_type_named(const char* name) {
    // The types are static objects of the interpreter, so the pointer returned carries no
    // reference to release. A name outside this list is reported by prepare_builtin_types, before
    // a class body using it can run.
    static const struct {
        const char* name;
        PyTypeObject* type;
    } types[] = {
        {"bool", &PyBool_Type}, {"bytes", &PyBytes_Type}, {"dict", &PyDict_Type},
        {"float", &PyFloat_Type}, {"int", &PyLong_Type}, {"list", &PyList_Type},
        {"str", &PyUnicode_Type},
    };
    for (const auto& t : types) {
        if (std::strcmp(t.name, name) == 0) return reinterpret_cast<PyObject*>(t.type);
    }
    return nullptr;
}

bool prepare_builtin_types(Expr& e) {
    // This pass walks the same tree as prepare_expr and fills `builtin` beside the interned name
    // in `object`. ClassBody::builtin_type needs both: the name for the namespace lookup and the
    // type as the fallback.
    if (e.kind == Expr::Kind::BuiltinType) {
        e.builtin = builtin_type_named(e.text);
        if (e.builtin == nullptr) {
            PyErr_Format(PyExc_SystemError, "no builtin type %s", e.text);
            return false;
        }
    }
    if (e.base != nullptr && !prepare_builtin_types(*e.base)) return false;
    for (size_t i = 0; i < e.arg_count; ++i) {
        if (!prepare_builtin_types(*e.args[i].value)) return false;
    }
    return true;
}

// The class scope's code: named after the class, starting at its line,
// with the one local name __class__, for the lines of its body.
PyCodeObject* class_code(const ModuleDefinition& module, const ClassDef& def) {
    Ref varnames = Ref::steal(PyTuple_Pack(1, names.dunder_class));
    if (!varnames) return nullptr;
    const int last_line = last_line_of(def.line, def.body, def.body_count, &Stmt::line);
    return new_scope_code(module.file_name, def.name_object, def.line, last_line, varnames.get(),
                          0, 0);
}

}  // namespace

// Fills in the objects that run_class_statement and ClassBody read from a const table, so it must
// succeed before the class statement runs. The docstring, base names and code are made only while
// their field is null, so a repeated call reuses them.
bool prepare_class(ModuleDefinition& module, ClassDef& def) {
    if (!intern_names(&def.name, &def.name_object, 1)) return false;
    if (def.doc != nullptr && def.doc_object == nullptr) {
        def.doc_object = PyUnicode_FromString(def.doc);
        if (def.doc_object == nullptr) return false;
    }
    if (def.base_names == nullptr) {
        Ref bases = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.base_count)));
        if (!bases) return false;
        for (size_t i = 0; i < def.base_count; ++i) {
            PyObject* name = PyUnicode_InternFromString(def.bases[i]);
            if (name == nullptr) return false;
            PyTuple_SET_ITEM(bases.get(), static_cast<Py_ssize_t>(i), name);
        }
        def.base_names = bases.release();
    }
    for (size_t i = 0; i < def.body_count; ++i) {
        Stmt& stmt = def.body[i];
        if (!intern_names(&stmt.target, &stmt.target_name, 1)) return false;
        // Either pointer may be null: a plain assignment has no annotation, and a function
        // definition has neither.
        for (Expr* e : {stmt.value, stmt.annotation}) {
            if (e != nullptr && (!prepare_expr(*e) || !prepare_builtin_types(*e))) return false;
        }
        if (stmt.kind == Stmt::Kind::Annotated) def.has_annotations = true;
    }
    if (def.code == nullptr) {
        def.code = class_code(module, def);
        if (def.code == nullptr) return false;
    }
    // The class's own preparer comes last, when the names, the expressions and the code object are
    // ready. It has no null check like the fields above, so it runs on each successful pass.
    return def.prepare == nullptr || def.prepare(module);
}

// The order follows Python's class statement: bases, metaclass, namespace, body, then the call of
// the metaclass. The module's dictionary is written only by the last line, so on failure the class
// name keeps whatever binding it had, and the body itself can still read that older binding.
bool run_class_statement(ModuleRun& run, const ClassDef& def) {
    Ref declared = declared_bases(run, def);
    if (!declared) return false;
    // Without bases there is nothing to resolve.
    Ref resolved = PyTuple_GET_SIZE(declared.get()) == 0 ? Ref::borrow(declared.get())
                                                         : resolve_bases(declared.get());
    if (!resolved) return false;
    PyObject* meta = choose_metaclass(resolved.get());
    if (meta == nullptr) return false;
    // choose_metaclass returns a pointer it does not own. __prepare__ and the body run Python code
    // that could give a base another type, so the metaclass is held here until the class has been
    // made.
    Ref keep_meta = Ref::borrow(meta);

    Ref ns = prepare_namespace(run, def, meta, resolved.get());
    if (!ns) return false;
    Ref name = module_name(run);
    if (!name || !write_standard_entries(def, ns.get(), name.get())) return false;

    // The body holds ns as a bare pointer. The Ref above owns it and outlives the body, and the
    // same namespace goes on to the metaclass.
    ClassBody body{run, def, ns.get(), {}};
    if (!body.run(name.get())) return false;

    // This happens after the body, so when the bases did change, an __orig_bases__ set by the body
    // is overwritten.
    if (!write_orig_bases(ns.get(), declared.get(), resolved.get())) return false;
    Ref cls = make_class(run, def, meta, resolved.get(), ns.get());
    if (!cls) return false;
    return PyDict_SetItem(run.dict, def.name_object, cls.get()) == 0;
}
