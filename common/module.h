// What one extension module is made of: its definition, its numbered steps
// and the state of one run of them.
#pragma once

#include "common/ref.h"
#include "common/scope.h"

struct ClassDef;

// Import of a module X, bound under X.
struct ImportStep {
    const char* module;
    PyObject* module_name = nullptr;  // made once
};

// Import of names from a package, each bound under its own name.
struct FromImportStep {
    const char* package;
    const char* const* names;
    size_t count;
    PyObject* package_name = nullptr;  // made once
    PyObject* fromlist = nullptr;      // made once: tuple of the names
};

// One numbered step of a module body: exactly one of the three is set.
struct Step {
    int line;
    ImportStep* import = nullptr;
    FromImportStep* from_import = nullptr;
    ClassDef* class_def = nullptr;
};

struct ModuleDefinition {
    PyModuleDef* def;
    const char* own_name;     // used when no package context is set
    const char* scope_name;   // the module scope's name in tracebacks
    Step* steps;
    size_t step_count;

    // Made once, at the first start.
    bool prepared = false;
    PyObject* file_name = nullptr;  // the file name of the module's scopes
    PyCodeObject* code = nullptr;

    // The name of the latest start; def->m_name points into it.
    PyObject* name = nullptr;
};

// One run of a module's steps.
struct ModuleRun {
    ModuleDefinition& definition;
    PyObject* module;    // borrowed from the caller of the steps
    PyObject* dict;      // the module's dictionary
    Ref builtins;        // the dictionary of the interpreter's builtins module
    Scope scope;         // the module scope
};

// The definition of a module without documentation, per-module state,
// functions or slots: the module's steps fill it.
constexpr PyModuleDef module_def(const char* name) {
    return {PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// The body of a PyInit_* function: creates, registers and runs the module.
// Returns the module, or NULL with the failing step's exception set.
PyObject* start_module(ModuleDefinition& definition);
