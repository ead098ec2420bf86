// class Warden:                                                 line 4
//     def __init__(self, api_root: str = <default root>,
//                  app_name: str = "vesk-auth"):                line 7
//     def get_api_acl(self, api_key: str, api_id: str = ""):   line 14
#include "warden/warden_class.h"

#include "common/class_body.h"
#include "common/class_table.h"
#include "common/names.h"
#include "warden/function.h"
#include "warden/methods.h"
#include "warden/names.h"

#ifndef WARDEN_DEFAULT_API_ROOT
// Used only when the build defines no root of its own. Endpoint names are appended with no
// separator, so the root has to end in a slash: "api/" + "role" + "/_/get_api_acl" gives
// "api/role/_/get_api_acl".
#define WARDEN_DEFAULT_API_ROOT "https://auth.vesk.example/api/"
#endif

using namespace table;

namespace {

// Same order as the Local enum in init.cpp, whose values index the arguments.
const char* const init_locals[] = {"self", "api_root", "app_name"};
// Same order as the Local enum in get_api_acl.cpp, which indexes the arguments and binds r and
// result by position; a name added to one must be added to the other.
const char* const get_api_acl_locals[] = {"self", "api_key", "api_id", "r", "result", "e"};

FunctionDef init_def{"__init__", "Warden.__init__", 7, init_locals, 3, 3, 12, warden_init};
// Six locals, of which the first three are parameters; r, result and e get no argument from the
// caller.
FunctionDef get_api_acl_def{"get_api_acl", "Warden.get_api_acl", 14, get_api_acl_locals, 6, 3,
                            36, warden_get_api_acl};

const char get_api_acl_doc[] =
    "Get Access Control List of API\n"
    "\n"
    "        Args:\n"
    "            api_key: API Key\n"
    "            api_id: API ID\n"
    "\n"
    "        Returns:\n"
    "            API Detail or Error Message\n"
    "        ";

// {first: str, second: str}, `str` read by the class-body rule once per
// parameter, in parameter order.
Ref str_annotations(ClassBody& body, PyObject* first, PyObject* second) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (PyObject* parameter : {first, second}) {
        Ref type = body.builtin_type(wnames.str, reinterpret_cast<PyObject*>(&PyUnicode_Type));
        // The dictionary takes its own reference to the type, so `type` can drop its one at the
        // end of each turn.
        if (!type || PyDict_SetItem(annotations.get(), parameter, type.get()) < 0)
            return nullptr;
    }
    return annotations;
}

Ref make_function(ClassBody& body, const FunctionDef& def, PyObject* annotations) {
    return new_function(def, body.module.dict, body.module.builtins.get(), annotations);
}

Ref make_init(ClassBody& body) {
    Ref annotations = str_annotations(body, wnames.api_root, wnames.app_name);
    if (!annotations) return nullptr;
    return make_function(body, init_def, annotations.get());
}

Ref make_get_api_acl(ClassBody& body) {
    Ref annotations = str_annotations(body, wnames.api_key, wnames.api_id);
    if (!annotations) return nullptr;
    return make_function(body, get_api_acl_def, annotations.get());
}

// Names, code objects, defaults and the docstring, made once.
bool prepare_warden(const ModuleDefinition& module) {
    // The names come first: the defaults below and the annotations of both functions read
    // `wnames`.
    if (!init_warden_names() || !ready_function_type()) return false;
    PyObject* file = module.file_name;
    if (!prepare_function(init_def, file) || !prepare_function(get_api_acl_def, file))
        return false;
    // The null checks let a repeated call, also one after a failure halfway, keep what is already
    // made. Defaults belong to the last parameters: two for three leave only self required.
    if (init_def.defaults == nullptr) {
        init_def.defaults = Py_BuildValue("(ss)", WARDEN_DEFAULT_API_ROOT, "vesk-auth");
        if (init_def.defaults == nullptr) return false;
    }
    if (get_api_acl_def.defaults == nullptr) {
        // One default for three parameters: it goes to api_id, so api_key stays required.
        get_api_acl_def.defaults = PyTuple_Pack(1, wnames.empty);
        if (get_api_acl_def.defaults == nullptr) return false;
    }
    if (get_api_acl_def.doc == nullptr) {
        get_api_acl_def.doc = PyUnicode_FromString(get_api_acl_doc);
        if (get_api_acl_def.doc == nullptr) return false;
    }
    return true;
}

Stmt warden_body[] = {
    function(7, "__init__", make_init),
    function(14, "get_api_acl", make_get_api_acl),
};

}  // namespace

// The 2 is the number of entries in warden_body and has to change with it.
ClassDef warden_class = {"Warden", 4, nullptr, 0, nullptr, warden_body, 2, prepare_warden};
