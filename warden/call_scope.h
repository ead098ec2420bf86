// The scope in which one call of a function runs.
#pragma once

#include "common/scope.h"
#include "warden/function.h"

// Enters the call's scope: a frame of the function's code with the module's
// dictionary as globals and the function's builtins, whose first local
// names hold the bound arguments. False with an exception set on failure.
inline bool enter_call(Scope& scope, const Function& f, PyObject* const* arguments) {
    return scope.enter(Scope::Kind::Function, f.def->code, f.globals, nullptr, f.builtins,
                       &f.spare_frame, arguments, f.def->parameter_count);
}

// A step of the call failed at `line`: the scope's traceback entry, the
// frame popped; the exception goes on to the caller.
inline Ref failed(Scope& scope, int line) {
    scope.fail(line);
    return nullptr;
}

// The call's last step gave `result`, or failed at `line` when it is empty:
// the scope is left with it.
inline Ref finish(Scope& scope, Ref result, int line) {
    if (!result) return failed(scope, line);
    if (!scope.leave(result.get())) return nullptr;
    return result;
}
