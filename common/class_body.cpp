// The statements of a class body and the names they read.
#include "common/class_body.h"

#include "common/mapping.h"
#include "common/names.h"

namespace {

// A new copy of a constant's dictionaries and lists; what they hold that is
// neither is shared.
Ref deep_copy(PyObject* obj) {
    // Only exact dictionaries and lists are rebuilt, so an instance of a subclass is shared like
    // any other object. For {"a": [1, 2]} the result is a new dictionary holding a new list, with
    // the same key and the same two integers. The recursion has no cycle check, so a template must
    // not contain itself.
    if (PyDict_CheckExact(obj)) {
        Ref copy = Ref::steal(PyDict_New());
        if (!copy) return nullptr;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            Ref item = deep_copy(value);
            if (!item || PyDict_SetItem(copy.get(), key, item.get()) < 0) return nullptr;
        }
        return copy;
    }
    if (PyList_CheckExact(obj)) {
        Py_ssize_t n = PyList_GET_SIZE(obj);
        Ref copy = Ref::steal(PyList_New(n));
        if (!copy) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = deep_copy(PyList_GET_ITEM(obj, i));
            if (!item) return nullptr;
            // PyList_SET_ITEM takes over the reference, hence the release. If an earlier item
            // fails, the list is dropped with its remaining slots still null, which its
            // deallocation accepts.
            PyList_SET_ITEM(copy.get(), i, item.release());
        }
        return copy;
    }
    return Ref::borrow(obj);
}

}  // namespace

Ref ClassBody::name(PyObject* key) {
    // At each of the three levels an empty value means either "absent" or "the lookup failed", and
    // only PyErr_Occurred tells them apart. A failure must stop the search here, or the next
    // lookup would run with an exception already set.
    Ref value = mapping_get(ns, key);
    if (value || PyErr_Occurred()) return value;
    value = Ref::borrow(PyDict_GetItemWithError(module.dict, key));
    if (value || PyErr_Occurred()) return value;
    value = Ref::borrow(PyDict_GetItemWithError(module.builtins.get(), key));
    if (value || PyErr_Occurred()) return value;
    raise_name_error(key);
    return nullptr;
}

Ref ClassBody::builtin_type(PyObject* key, PyObject* type) {
    // Unlike name, this skips the module and the builtins dictionary: a module global called `str`
    // has no effect here, while an earlier `str` in the class body does.
    Ref value = mapping_get(ns, key);
    if (value || PyErr_Occurred()) return value;
    return Ref::borrow(type);
}

Ref ClassBody::call(const Expr& e, int line) {
    Ref callee;
    if (e.base != nullptr) {
        // A method of an object: the line moves before the method is fetched.
        Ref owner = eval(*e.base->base, line);
        // This branch reads e.base's own base and object directly instead of calling eval on it,
        // so e.base has to be an Attribute expression.
        if (!owner) return nullptr;
        scope.set_line(line);
        callee = Ref::steal(PyObject_GetAttr(owner.get(), e.base->object));
    } else {
        callee = name(e.object);
    }
    if (!callee) return nullptr;

    // Positional arguments come first in the table, then the keywords.
    Ref values[max_call_args];
    PyObject* argv[max_call_args];
    // argv holds bare pointers, and values keeps those objects alive until the call returns.
    // prepare_expr has already refused an arg_count above max_call_args, so neither array can
    // overrun.
    for (size_t i = 0; i < e.arg_count; ++i) {
        values[i] = eval(*e.args[i].value, line);
        if (!values[i]) return nullptr;
        argv[i] = values[i].get();
    }
    Py_ssize_t keywords = e.kwnames != nullptr ? PyTuple_GET_SIZE(e.kwnames) : 0;
    scope.set_line(line);
    // The count passed covers positional arguments only. With three arguments of which the last is
    // a keyword, it is 3 - 1 = 2, and argv[2] is matched with kwnames[0].
    return Ref::steal(PyObject_Vectorcall(callee.get(), argv,
                                          static_cast<Py_ssize_t>(e.arg_count) - keywords,
                                          e.kwnames));
}

Ref ClassBody::str_call(const Expr& e, int line) {
    // The namespace is asked for `str` before the argument is evaluated, as a callee is fetched
    // before its arguments. Only when the class body has not bound the name does PyObject_Str do
    // the work.
    Ref str = mapping_get(ns, e.object);
    if (!str && PyErr_Occurred()) return nullptr;
    Ref arg = eval(*e.base, line);
    if (!arg) return nullptr;
    scope.set_line(line);
    if (!str) return Ref::steal(PyObject_Str(arg.get()));
    return Ref::steal(PyObject_CallOneArg(str.get(), arg.get()));
}

Ref ClassBody::eval(const Expr& e, int line) {
    switch (e.kind) {
        case Expr::Kind::Name:
            return name(e.object);
        case Expr::Kind::BuiltinType:
            return builtin_type(e.object, e.builtin);
        case Expr::Kind::Attribute: {
            Ref owner = eval(*e.base, line);
            if (!owner) return nullptr;
            return Ref::steal(PyObject_GetAttr(owner.get(), e.object));
        }
        case Expr::Kind::Call:
            return call(e, line);
        case Expr::Kind::StrCall:
            return str_call(e, line);
        case Expr::Kind::Text:
        case Expr::Kind::Constant:
            return Ref::borrow(e.object);
        case Expr::Kind::Copy:
            return deep_copy(e.object);
    }
    return nullptr;
}

bool ClassBody::annotate(PyObject* target, const Expr& annotation, int line) {
    Ref value = eval(annotation, line);
    if (!value) return false;
    // The mapping is fetched from the namespace for each annotation, so a body that rebinds or
    // deletes __annotations__ is respected; a missing entry becomes a NameError.
    Ref annotations = mapping_get(ns, names.dunder_annotations);
    if (!annotations) {
        if (!PyErr_Occurred()) raise_name_error(names.dunder_annotations);
        return false;
    }
    return mapping_set(annotations.get(), target, value.get());
}

bool ClassBody::run_statement(const Stmt& stmt) {
    switch (stmt.kind) {
        case Stmt::Kind::Annotated: {
            Ref value = eval(*stmt.value, stmt.line);
            // The value is stored before the annotation is evaluated, so an annotation that reads
            // the target's name finds the new value.
            if (!value || !mapping_set(ns, stmt.target_name, value.get())) return false;
            return annotate(stmt.target_name, *stmt.annotation, stmt.line);
        }
        case Stmt::Kind::Plain: {
            Ref value = eval(*stmt.value, stmt.line);
            return value && mapping_set(ns, stmt.target_name, value.get());
        }
        case Stmt::Kind::Function: {
            scope.set_line(stmt.line);
            Ref function = stmt.make_function(*this);
            return function && mapping_set(ns, stmt.target_name, function.get());
        }
    }
    return false;
}

bool ClassBody::run(PyObject* module_name) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals || PyDict_SetItem(locals.get(), names.dunder_module, module_name) < 0)
        return false;
    if (!scope.enter(Scope::Kind::Class, def.code, module.dict, locals.get(),
                     module.builtins.get()))
        return false;
    for (size_t i = 0; i < def.body_count; ++i) {
        if (!run_statement(def.body[i])) {
            scope.fail(def.body[i].line);
            return false;
        }
    }
    return scope.leave(Py_None);
}
