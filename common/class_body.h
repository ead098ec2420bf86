// A class body running in its class scope: the statements of the class's
// table, the names they read and the values they compute.
#pragma once

#include "common/class_statement.h"

struct ClassBody {
    ModuleRun& module;
    const ClassDef& def;
    PyObject* ns;  // the namespace that __prepare__ returned
    Scope scope;   // the class scope

    // Runs the body in its class scope, whose locals hold __module__.
    // False with the exception set and the class scope's entry added.
    bool run(PyObject* module_name);

    // A module-level name: the namespace, the module, the builtins.
    Ref name(PyObject* key);
    // A builtin type name: the namespace, else the builtin type itself.
    Ref builtin_type(PyObject* key, PyObject* type);
    Ref eval(const Expr& e, int line);

private:
    Ref call(const Expr& e, int line);
    Ref str_call(const Expr& e, int line);
    bool annotate(PyObject* target, const Expr& annotation, int line);
    bool run_statement(const Stmt& stmt);
};
