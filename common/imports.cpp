/*
 * Runs the import and from-import statements of a module body through the builtins' `__import__`
 * and binds the results in the module's dictionary. The prepare functions must come first, since
 * they create the interned names and the fromlist tuple that the run functions read from the step.
 * A from-import calls `__import__` once and then passes each name to fetch_name, which tries an
 * attribute, a submodule and the attribute again before raising ImportError. Failures travel up as
 * an empty Ref or false with the exception set, but lookup_attribute and import_submodule can also
 * return an empty Ref without one, meaning "not found".
 */
#include "common/imports.h"

#include "common/names.h"

namespace {

// The `__import__` entry of the builtins dictionary, called with five
// positional arguments.
Ref call_import(ModuleRun& run, PyObject* name, PyObject* globals, PyObject* locals,
                PyObject* fromlist) {
    // The entry is looked up again for each import, so a replacement installed by Python code
    // takes effect at once. The Ref keeps the function alive even if the call replaces the entry.
    Ref import = Ref::borrow(PyDict_GetItemWithError(run.builtins.get(), names.dunder_import));
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return nullptr;
    }
    // The final zero is the import level: names are absolute and never resolved against the
    // importing package.
    PyObject* args[] = {name, globals, locals, fromlist, names.zero};
    return Ref::steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
}

// An attribute lookup whose AttributeError means "not there": returns the
// value, or an empty Ref with no exception set, or an empty Ref with the
// lookup's other exception set.
Ref lookup_attribute(PyObject* obj, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return value;
}

// The file name shown in the ImportError of a missing name.
Ref module_location(PyObject* m) {
    if (PyModule_Check(m)) {
        // The file name is read from the module's dictionary, which avoids running a module-level
        // __getattr__ while an error is being built. A missing or non-string __file__ gives
        // "unknown location".
        PyObject* file = PyDict_GetItemWithError(PyModule_GetDict(m), names.dunder_file);
        if (file != nullptr && PyUnicode_Check(file)) return Ref::borrow(file);
        PyErr_Clear();
    }
    return Ref::steal(PyUnicode_FromString("unknown location"));
}

void raise_cannot_import(PyObject* m, PyObject* name) {
    Ref module_name = Ref::steal(PyObject_GetAttr(m, names.dunder_name));
    if (!module_name) {
        // A failed __name__ lookup is dropped whatever its kind, because the ImportError about the
        // missing name is the one to report.
        PyErr_Clear();
        module_name = Ref::steal(PyUnicode_FromString("<unknown module name>"));
        if (!module_name) return;
    }
    Ref location = module_location(m);
    if (!location) return;
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                  module_name.get(), location.get()));
    if (message) PyErr_SetObject(PyExc_ImportError, message.get());
}

// The name of a module without usable __package__ and __spec__: its own
// name when it is a package (it has __path__), else the name up to its last
// dot.
Ref package_from_name(PyObject* dict) {
    PyObject* name = PyDict_GetItemWithError(dict, names.dunder_name);
    if (name == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "'__name__' not in globals");
        return nullptr;
    }
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be a string");
        return nullptr;
    }
    Ref keep = Ref::borrow(name);
    // The value of __path__ does not matter, only its presence. For the name "a.b.c" the result is
    // "a.b.c" with __path__ and "a.b" without it.
    if (PyDict_GetItemWithError(dict, names.dunder_path) != nullptr) return keep;
    if (PyErr_Occurred()) return nullptr;
    Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
    // PyUnicode_FindChar returns -2 for an error and -1 for no match. A name without a dot gives
    // the empty string, which makes fetch_name skip the submodule import.
    if (dot == -2) return nullptr;
    if (dot == -1) return Ref::steal(PyUnicode_New(0, 0));
    return Ref::steal(PyUnicode_Substring(name, 0, dot));
}

// The package name of module `m`, from __package__, __spec__.parent or
// __name__.
Ref package_name_of(PyObject* m) {
    PyObject* dict = PyModule_GetDict(m);
    Ref package = Ref::borrow(PyDict_GetItemWithError(dict, names.dunder_package));
    if (!package && PyErr_Occurred()) return nullptr;
    Ref spec = Ref::borrow(PyDict_GetItemWithError(dict, names.dunder_spec));
    if (!spec && PyErr_Occurred()) return nullptr;

    // None counts as absent for both __package__ and __spec__, so either one leads on to the next
    // source.
    if (package && package.get() != Py_None) {
        if (!PyUnicode_Check(package.get())) {
            PyErr_SetString(PyExc_TypeError, "package must be a string");
            return nullptr;
        }
        if (spec && spec.get() != Py_None) {
            Ref parent = Ref::steal(PyObject_GetAttr(spec.get(), names.parent));
            if (!parent) return nullptr;
            int equal = PyObject_RichCompareBool(package.get(), parent.get(), Py_EQ);
            if (equal < 0) return nullptr;
            // A mismatch only warns, and __package__ is still the value returned. The import fails
            // here only if the warning filters turn the warning into an exception.
            if (equal == 0 &&
                PyErr_WarnEx(PyExc_ImportWarning, "__package__ != __spec__.parent", 1) < 0) {
                return nullptr;
            }
        }
        return package;
    }
    if (spec && spec.get() != Py_None) {
        Ref parent = Ref::steal(PyObject_GetAttr(spec.get(), names.parent));
        if (!parent) return nullptr;
        if (!PyUnicode_Check(parent.get())) {
            PyErr_SetString(PyExc_TypeError, "__spec__.parent must be a string");
            return nullptr;
        }
        return parent;
    }
    if (PyErr_WarnEx(PyExc_ImportWarning,
                     "can't resolve package from __spec__ or __package__, "
                     "falling back on __name__ and __path__",
                     1) < 0) {
        return nullptr;
    }
    return package_from_name(dict);
}

// A name of a package that is its submodule: imported, then taken from
// sys.modules. An empty Ref, with no exception set, when that fails.
Ref import_submodule(ModuleRun& run, PyObject* package, PyObject* name) {
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package, name));
    if (!full_name) return nullptr;
    // With an empty fromlist, `__import__` returns the top-level package: importing "a.b.c" gives
    // a. The result is therefore dropped, and the submodule is taken from sys.modules under its
    // full name.
    Ref imported = call_import(run, full_name.get(), run.dict, run.dict, names.empty_tuple);
    if (!imported) {
        PyErr_Clear();
        return nullptr;
    }
    imported.reset();
    Ref found = Ref::steal(PyObject_GetItem(PyImport_GetModuleDict(), full_name.get()));
    if (!found) PyErr_Clear();
    return found;
}

// Fetches name N from the object M that a from-import's __import__ returned.
Ref fetch_name(ModuleRun& run, PyObject* m, PyObject* name) {
    Ref value = lookup_attribute(m, name);
    if (value || PyErr_Occurred()) return value;

    // Only a real module has the dictionary that package_name_of reads. A replaced `__import__` or
    // an entry in sys.modules can supply another kind of object, and for that a missing attribute
    // is final.
    if (!PyModule_Check(m)) {
        raise_cannot_import(m, name);
        return nullptr;
    }
    Ref package = package_name_of(m);
    if (!package) return nullptr;
    if (PyUnicode_GET_LENGTH(package.get()) > 0) {
        Ref submodule = import_submodule(run, package.get(), name);
        if (submodule) return submodule;
    }

    // The attempt to import the submodule runs code that may have set the attribute on the
    // package, so it is checked once more before giving up.
    value = lookup_attribute(m, name);
    if (value || PyErr_Occurred()) return value;
    raise_cannot_import(m, name);
    return nullptr;
}

}  // namespace

bool prepare_import_step(ImportStep& step) {
    return intern_names(&step.module, &step.module_name, 1);
}

bool prepare_from_import_step(FromImportStep& step) {
    if (!intern_names(&step.package, &step.package_name, 1)) return false;
    // A fromlist that exists is complete, because it is stored only after its last name has been
    // made. A repeated call can therefore stop here.
    if (step.fromlist != nullptr) return true;
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(step.count)));
    if (!fromlist) return false;
    for (size_t i = 0; i < step.count; ++i) {
        PyObject* name = PyUnicode_InternFromString(step.names[i]);
        if (name == nullptr) return false;
        PyTuple_SET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i), name);
    }
    step.fromlist = fromlist.release();
    return true;
}

bool run_import_step(ModuleRun& run, int line, const ImportStep& step) {
    run.scope.set_line(line);
    Ref module = call_import(run, step.module_name, run.dict, Py_None, Py_None);
    if (!module) return false;
    return PyDict_SetItem(run.dict, step.module_name, module.get()) == 0;
}

bool run_from_import_step(ModuleRun& run, int line, const FromImportStep& step) {
    run.scope.set_line(line);
    // A non-empty fromlist makes `__import__` return the module named and not its top-level
    // package: for "a.b" it gives a.b, on which the names are then looked up.
    Ref m = call_import(run, step.package_name, run.dict, Py_None, step.fromlist);
    if (!m) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(step.fromlist); ++i) {
        PyObject* name = PyTuple_GET_ITEM(step.fromlist, i);
        Ref value = fetch_name(run, m.get(), name);
        // Each name is bound as soon as it is fetched, so when a later one fails the earlier ones
        // stay bound in the module.
        if (!value || PyDict_SetItem(run.dict, name, value.get()) < 0) return false;
    }
    return true;
}
