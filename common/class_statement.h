// The class statement of a module body, run from a table per class.
//
// A class body is a list of statements; the values they compute are small
// expression trees. Texts are written here as C strings and turned into
// Python objects once, when the module first starts (prepare_class).
#pragma once

#include "common/module.h"

struct ClassBody;

// A constant made once: a text, True, an integer, a template to copy.
using ConstantMaker = PyObject* (*)();
// Makes a function of a class body (a function definition statement).
using FunctionMaker = Ref (*)(ClassBody& body);
// Makes anything else a body needs once (code objects of its functions...).
using Preparer = bool (*)(const ModuleDefinition& module);

struct Expr;

// The most arguments a call of a class body takes.
constexpr size_t max_call_args = 4;

// An argument of a call: positional when `keyword` is null.
struct Arg {
    const char* keyword;
    Expr* value;
};

struct Expr {
    enum class Kind {
        Name,         // a module-level name: namespace, module, builtins
        BuiltinType,  // bool, str...: namespace, else the builtin type itself
        Attribute,    // `base`.`text`
        Call,         // `text`(args) or, with `base`, (`base`)(args)
        StrCall,      // str(`base`) by the class-body rule for the builtin str
        Text,         // the text `text`, shared by every run
        Constant,     // the object `make` returns, shared by every run
        Copy,         // a new deep copy, at each run, of what `make` returns
    };
    Kind kind;
    const char* text = nullptr;
    Expr* base = nullptr;
    Arg* args = nullptr;
    size_t arg_count = 0;
    ConstantMaker make = nullptr;
    PyObject* object = nullptr;       // made once: the name or the constant
    PyObject* builtin = nullptr;      // BuiltinType: the type itself
    PyObject* kwnames = nullptr;      // made once, for calls with keywords
};

struct Stmt {
    enum class Kind {
        Annotated,  // text: annotation = value
        Plain,      // text = value
        Function,   // def text(...)
    };
    Kind kind;
    int line;
    const char* target;
    Expr* value = nullptr;
    Expr* annotation = nullptr;
    FunctionMaker make_function = nullptr;
    PyObject* target_name = nullptr;  // made once
};

struct ClassDef {
    const char* name;
    int line;
    const char* const* bases;
    size_t base_count;
    const char* doc;  // null: no docstring
    Stmt* body;
    size_t body_count;
    Preparer prepare = nullptr;

    // Made once.
    PyObject* name_object = nullptr;
    PyObject* doc_object = nullptr;
    PyObject* base_names = nullptr;   // tuple
    PyCodeObject* code = nullptr;     // the class scope's code
    bool has_annotations = false;
};

bool prepare_class(ModuleDefinition& module, ClassDef& def);
bool run_class_statement(ModuleRun& run, const ClassDef& def);
