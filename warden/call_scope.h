// The scope in which one call of a function runs.
#pragma once

#include "common/scope.h"
#include "warden/function.h"

// Enters the call's scope: a frame of the function's code with the module's
// dictionary as globals and the function's builtins, whose first local
// names hold the bound arguments. False with an exception set on failure.
inline bool enter_call(Scope& scope, const Function& f, PyObject* const* arguments) {
    if (!scope.enter(Scope::Kind::Function, f.def->code, f.globals, nullptr, f.builtins,
                     &f.spare_frame))
        return false;
    for (int i = 0; i < f.def->parameter_count; ++i) scope.bind_local(i, arguments[i]);
    return true;
}

// A step of the call failed at `line`: the scope's traceback entry, the
// frame popped; the exception goes on to the caller.
inline Ref failed(Scope& scope, int line) {
    scope.fail(line);
    return nullptr;
}
