// Warden.__init__: the API root, the application name and the roots of the
// service's endpoints.
#include "common/scope.h"
#include "warden/addition.h"
#include "warden/call_scope.h"
#include "warden/methods.h"
#include "warden/names.h"

namespace {

enum Local { self_, api_root_, app_name_ };

// self.<name> = api_root + text
bool set_root(PyObject* self, PyObject* name, PyObject* api_root, PyObject* text) {
    Ref root = add_text(api_root, text);
    return root && PyObject_SetAttr(self, name, root.get()) == 0;
}

}  // namespace

Ref warden_init(const Function& f, PyObject* const* arguments) {
    Scope scope;
    if (!enter_call(scope, f, arguments)) return nullptr;
    PyObject* self = arguments[self_];
    PyObject* api_root = arguments[api_root_];

    if (PyObject_SetAttr(self, wnames.app_name, arguments[app_name_]) < 0)
        return failed(scope, 8);
    if (PyObject_SetAttr(self, wnames.api_root, api_root) < 0) return failed(scope, 9);
    // Each root is made from the argument, not from the attribute just set.
    if (!set_root(self, wnames.user_root, api_root, wnames.user)) return failed(scope, 10);
    if (!set_root(self, wnames.role_root, api_root, wnames.role)) return failed(scope, 11);
    if (!set_root(self, wnames.matrix_root, api_root, wnames.matrix)) return failed(scope, 12);
    return finish(scope, Ref::borrow(Py_None), 12);
}
