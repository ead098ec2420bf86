// Module start-up and failure exit, shared by the modules' PyInit_*.
#include "common/class_statement.h"
#include "common/imports.h"
#include "common/module.h"
#include "common/names.h"
#include "common/scope_code.h"

namespace {

// The file name of the module's scopes. Not the library's path: tools that
// print tracebacks would try to read source lines from a binary file.
PyObject* scope_file_name(const ModuleDefinition& m) {
    return PyUnicode_FromFormat("<%s>", m.own_name);
}

// Everything a module makes once: names, constants, code objects.
bool prepare_module(ModuleDefinition& m) {
    if (m.prepared) return true;
    if (!init_common_names()) return false;
    if (m.file_name == nullptr) {
        m.file_name = scope_file_name(m);
        if (m.file_name == nullptr) return false;
    }
    if (m.code == nullptr) {
        Ref scope_name = Ref::steal(PyUnicode_InternFromString(m.scope_name));
        if (!scope_name) return false;
        const int last_line = last_line_of(1, m.steps, m.step_count, &Step::line);
        m.code = new_scope_code(m.file_name, scope_name.get(), 1, last_line, names.empty_tuple, 0,
                                0);
        if (m.code == nullptr) return false;
    }
    for (size_t i = 0; i < m.step_count; ++i) {
        Step& step = m.steps[i];
        if (step.import && !prepare_import_step(*step.import)) return false;
        if (step.from_import && !prepare_from_import_step(*step.from_import)) return false;
        if (step.class_def && !prepare_class(m, *step.class_def)) return false;
    }
    m.prepared = true;
    return true;
}

// The dictionary of the interpreter's builtins module.
Ref builtins_dict() {
    Ref module = Ref::steal(PyImport_GetModule(names.builtins));
    if (module && PyModule_Check(module.get())) return Ref::borrow(PyModule_GetDict(module.get()));
    if (PyErr_Occurred()) return nullptr;
    return Ref::borrow(PyEval_GetBuiltins());
}

// __package__, __builtins__ and __doc__, before the module scope exists.
bool set_first_attributes(ModuleRun& run) {
    PyObject* name = PyDict_GetItemWithError(run.dict, names.dunder_name);
    if (name == nullptr && PyErr_Occurred()) return false;
    if (name != nullptr && PyUnicode_Check(name)) {
        Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
        if (dot == -2) return false;
        if (dot >= 0) {
            Ref package = Ref::steal(PyUnicode_Substring(name, 0, dot));
            if (!package || PyDict_SetItem(run.dict, names.dunder_package, package.get()) < 0)
                return false;
        }
    }
    int has_builtins = PyDict_Contains(run.dict, names.dunder_builtins);
    if (has_builtins < 0) return false;
    if (!has_builtins &&
        PyDict_SetItem(run.dict, names.dunder_builtins, run.builtins.get()) < 0)
        return false;
    return PyDict_SetItem(run.dict, names.dunder_doc, Py_None) == 0;
}

// The entry of sys.modules that __name__ names goes; an error of that
// deletion (the entry already gone) never replaces the step's exception.
void unregister(ModuleRun& run) {
    HeldError step_error = HeldError::fetch();
    Ref name = Ref::borrow(PyDict_GetItemWithError(run.dict, names.dunder_name));
    if (name) PyObject_DelItem(PyImport_GetModuleDict(), name.get());
    PyErr_Clear();
    step_error.restore();
}

// A step failed at `line`: the module scope's entry, the frame popped, the
// module unregistered, the step's exception left pending.
bool failure_exit(ModuleRun& run, int line) {
    run.scope.fail(line);
    unregister(run);
    return false;
}

bool run_step(ModuleRun& run, const Step& step) {
    if (step.import) return run_import_step(run, step.line, *step.import);
    if (step.from_import) return run_from_import_step(run, step.line, *step.from_import);
    return run_class_statement(run, *step.class_def);
}

bool run_module_steps(ModuleRun& run) {
    if (!set_first_attributes(run)) {
        unregister(run);
        return false;
    }
    ModuleDefinition& m = run.definition;
    if (!run.scope.enter(Scope::Kind::Module, m.code, run.dict, run.dict, run.builtins.get())) {
        unregister(run);
        return false;
    }
    if (PyDict_SetItem(run.dict, names.dunder_cached, Py_None) < 0) return failure_exit(run, 1);
    for (size_t i = 0; i < m.step_count; ++i) {
        if (!run_step(run, m.steps[i])) return failure_exit(run, m.steps[i].line);
    }
    // A profile or trace function may still fail the module at its end.
    if (!run.scope.leave(Py_None)) {
        unregister(run);
        return false;
    }
    return true;
}

}  // namespace

PyObject* start_module(ModuleDefinition& m) {
    if (!prepare_module(m)) return nullptr;

    // The name of this start is the key of its registration. The definition
    // points at the text of the latest start, which code run while the
    // module is made (a collector's finaliser) may start anew under another
    // name; this start holds its own text meanwhile.
    Ref name = Ref::steal(PyUnicode_FromString(_Py_PackageContext != nullptr ? _Py_PackageContext
                                                                             : m.own_name));
    if (!name) return nullptr;
    m.def->m_name = PyUnicode_AsUTF8(name.get());
    Py_INCREF(name.get());
    Py_XSETREF(m.name, name.get());

    Ref module = Ref::steal(PyModule_Create2(m.def, 1013));
    if (!module) return nullptr;

    if (PyObject_SetItem(PyImport_GetModuleDict(), name.get(), module.get()) < 0) return nullptr;

    ModuleRun run{m, module.get(), PyModule_GetDict(module.get()), builtins_dict(), {}};
    if (!run.builtins) {
        unregister(run);
        return nullptr;
    }
    if (!run_module_steps(run)) return nullptr;
    return module.release();
}
