// Builders for the tables of class bodies, so that a table reads like the
// statement it stands for.
#pragma once

#include "common/class_statement.h"

namespace table {

constexpr Expr name(const char* n) { return Expr{Expr::Kind::Name, n}; }
constexpr Expr builtin(const char* n) { return Expr{Expr::Kind::BuiltinType, n}; }
constexpr Expr attr(Expr* owner, const char* n) {
    return Expr{Expr::Kind::Attribute, n, owner};
}
constexpr Expr text(const char* t) { return Expr{Expr::Kind::Text, t}; }
constexpr Expr constant(ConstantMaker make) {
    return Expr{Expr::Kind::Constant, nullptr, nullptr, nullptr, 0, make};
}
// A dictionary or list made anew, as a deep copy of a template, at each run.
constexpr Expr fresh(ConstantMaker make) {
    return Expr{Expr::Kind::Copy, nullptr, nullptr, nullptr, 0, make};
}
// callee(): a module-level name called without arguments.
constexpr Expr call(const char* callee) { return Expr{Expr::Kind::Call, callee}; }
// callee(args): positional arguments first, then the keywords.
template <size_t N>
constexpr Expr call(const char* callee, Arg (&args)[N]) {
    return Expr{Expr::Kind::Call, callee, nullptr, args, N};
}
// owner.method(): the method of an Attribute expression, called.
constexpr Expr call_method(Expr* method) { return Expr{Expr::Kind::Call, nullptr, method}; }
// str(arg) by the class-body rule for the builtin str.
constexpr Expr str_of(Expr* arg) { return Expr{Expr::Kind::StrCall, nullptr, arg}; }

constexpr Stmt annotated(int line, const char* target, Expr* annotation, Expr* value) {
    return Stmt{Stmt::Kind::Annotated, line, target, value, annotation};
}
constexpr Stmt plain(int line, const char* target, Expr* value) {
    return Stmt{Stmt::Kind::Plain, line, target, value};
}
constexpr Stmt function(int line, const char* target, FunctionMaker make) {
    return Stmt{Stmt::Kind::Function, line, target, nullptr, nullptr, make};
}

}  // namespace table
