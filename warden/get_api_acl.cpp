// Warden.get_api_acl: asks the service's role endpoint for the access-
// control list of an API and hands back (body, status).
#include "common/mapping.h"
#include "common/names.h"
#include "common/scope.h"
#include "warden/addition.h"
#include "warden/call_scope.h"
#include "warden/handled_exception.h"
#include "warden/methods.h"
#include "warden/names.h"

namespace {

// AddressSanitizer gives every local of a frame red zones of its own. Under
// it the request and what is made of its response get frames of their
// own, so that a call that recurses through the post (a post that calls
// get_api_acl again) holds on the C stack little more than the post needs,
// as in a plain build, where they are inlined.
#if defined(__SANITIZE_ADDRESS__)
#define OWN_FRAME [[gnu::noinline]]
#else
#define OWN_FRAME
#endif

// The local names of the call's scope, in their order.
enum Local { self_, api_key_, api_id_, r_, result_, e_ };

Ref attribute(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// The truth of `left <op> right`; -1 with an exception set.
int compare(PyObject* left, PyObject* right, int op) {
    Ref outcome = Ref::steal(PyObject_RichCompare(left, right, op));
    return outcome ? PyObject_IsTrue(outcome.get()) : -1;
}

// The truth of `status == 200` or `status >= 300` (`constant` holds
// `limit`); an exact int, what the HTTP client gives, is compared by value
// as int's own comparison does.
int compare_status(PyObject* status, PyObject* constant, long limit, int op) {
    if (!PyLong_CheckExact(status)) return compare(status, constant, op);
    int overflow;
    long value = PyLong_AsLongAndOverflow(status, &overflow);
    if (overflow != 0) return op == Py_GE ? overflow > 0 : 0;
    return op == Py_GE ? value >= limit : value == limit;
}

// format(value, "")
Ref formatted(PyObject* value) { return Ref::steal(PyObject_Format(value, wnames.empty)); }

// A new dictionary {"message": message}.
Ref message_body(PyObject* message) {
    Ref body = Ref::steal(PyDict_New());
    if (!body || PyDict_SetItem(body.get(), wnames.message, message) < 0) return nullptr;
    return body;
}

// (body, status)
Ref pair(PyObject* body, PyObject* status) {
    PyObject* result = PyTuple_New(2);
    if (result == nullptr) return nullptr;
    Py_INCREF(body);
    Py_INCREF(status);
    PyTuple_SET_ITEM(result, 0, body);
    PyTuple_SET_ITEM(result, 1, status);
    return Ref::steal(result);
}

// A module-level name of the function: its module, else the builtins.
Ref global(const Function& f, PyObject* name) {
    Ref value = Ref::borrow(PyDict_GetItemWithError(f.globals, name));
    if (value || PyErr_Occurred()) return value;
    value = Ref::borrow(PyDict_GetItemWithError(f.builtins, name));
    if (!value && !PyErr_Occurred()) raise_name_error(name);
    return value;
}

// The answer's body as text: r.content.decode(). The scope's line moves to
// `line` just before the decoding.
Ref body_text(Scope& scope, PyObject* r, int line) {
    Ref content = attribute(r, wnames.content);
    if (!content) return nullptr;
    scope.set_line(line);
    // Exact bytes decode as bytes.decode() does: UTF-8, strict.
    if (PyBytes_CheckExact(content.get()))
        return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(content.get()),
                                               PyBytes_GET_SIZE(content.get()), nullptr));
    return Ref::steal(PyObject_CallMethodNoArgs(content.get(), wnames.decode));
}

// What step 1 posts.
struct Request {
    Ref post, url, body;
};

// Step 1 up to the post: requests.post, then self.role_root +
// "/_/get_api_acl", then {"api_key": api_key, "app_name": self.app_name}.
OWN_FRAME bool make_request(const Function& f, PyObject* self, PyObject* api_key,
                            Request& request) {
    Ref requests = global(f, wnames.requests);
    if (!requests) return false;
    request.post = attribute(requests.get(), wnames.post);
    if (!request.post) return false;
    Ref role_root = attribute(self, wnames.role_root);
    if (!role_root) return false;
    request.url = add_text(role_root.get(), wnames.acl_path);
    if (!request.url) return false;
    request.body = Ref::steal(PyDict_New());
    if (!request.body || PyDict_SetItem(request.body.get(), wnames.api_key, api_key) < 0)
        return false;
    Ref app_name = attribute(self, wnames.app_name);
    return app_name && PyDict_SetItem(request.body.get(), wnames.app_name, app_name.get()) == 0;
}

// Step 1: requests.post(self.role_root + "/_/get_api_acl",
//                       json={"api_key": api_key, "app_name": self.app_name},
//                       allow_redirects=False, timeout=<the build's>)
// A redirect is never followed: it would post the key again to wherever the
// answer points. The time-out keeps a silent service from holding the
// caller for ever.
OWN_FRAME Ref post_request(const Function& f, Scope& scope, PyObject* self, PyObject* api_key) {
    Request request;
    if (!make_request(f, self, api_key, request)) return nullptr;
    scope.set_line(24);
    // The slot in front lets a callee that is a bound method prepend self.
    // The time-out is read only when the keyword names hold "timeout".
    PyObject* args[] = {nullptr, request.url.get(), request.body.get(), Py_False,
                        wnames.post_timeout};
    return Ref::steal(PyObject_Vectorcall(request.post.get(), args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          wnames.post_keywords));
}

// Step 3, the handler of a failed first decoding (the exception pending):
// ({"message": e.args[0], "trace": r.content.decode()}, r.status_code)
Ref decoding_failure_pair(Scope& scope, PyObject* r) {
    HandledException e;
    Ref args = attribute(e.value(), wnames.args);
    if (!args) return nullptr;
    Ref first = PyTuple_CheckExact(args.get()) && PyTuple_GET_SIZE(args.get()) > 0
                    ? Ref::borrow(PyTuple_GET_ITEM(args.get(), 0))
                    : Ref::steal(PyObject_GetItem(args.get(), names.zero));
    if (!first) return nullptr;
    Ref body = message_body(first.get());
    if (!body) return nullptr;
    Ref trace = body_text(scope, r, 28);
    if (!trace || PyDict_SetItem(body.get(), wnames.trace, trace.get()) < 0) return nullptr;
    Ref status = attribute(r, wnames.status_code);
    if (!status) return nullptr;
    return pair(body.get(), status.get());
}

// Step 4: r.status_code == 200 and api_id and result["id"] != api_id.
// 1 true, 0 false, -1 with an exception set.
int id_mismatch(PyObject* r, PyObject* api_id, PyObject* result) {
    Ref status = attribute(r, wnames.status_code);
    if (!status) return -1;
    int ok = compare_status(status.get(), wnames.ok, 200, Py_EQ);
    if (ok <= 0) return ok;
    int given = PyObject_IsTrue(api_id);
    if (given <= 0) return given;
    Ref id = Ref::steal(PyObject_GetItem(result, wnames.id));
    if (!id) return -1;
    return compare(id.get(), api_id, Py_NE);
}

// Step 5: ({"message": f"API ID {api_id} and {result['id']} don't match"}, 401)
Ref id_mismatch_pair(PyObject* api_id, PyObject* result) {
    Ref given = formatted(api_id);
    if (!given) return nullptr;
    Ref id = Ref::steal(PyObject_GetItem(result, wnames.id));
    if (!id) return nullptr;
    Ref answered = formatted(id.get());
    if (!answered) return nullptr;
    PyObject* parts[] = {wnames.api_id_prefix, given.get(), wnames.and_text, answered.get(),
                         wnames.dont_match};
    Ref message = Ref::steal(_PyUnicode_JoinArray(wnames.empty, parts, 5));
    if (!message) return nullptr;
    Ref body = message_body(message.get());
    if (!body) return nullptr;
    return pair(body.get(), wnames.unauthorized);
}

// Step 6: r.status_code >= 300 and "message" not in result.
// 1 true, 0 false, -1 with an exception set.
int unexplained_error(PyObject* r, PyObject* result) {
    Ref status = attribute(r, wnames.status_code);
    if (!status) return -1;
    int error = compare_status(status.get(), wnames.first_error, 300, Py_GE);
    if (error <= 0) return error;
    int explained = PySequence_Contains(result, wnames.message);
    return explained < 0 ? -1 : !explained;
}

// Step 7: ({"message": f"API Endpoint returns code {r.status_code}",
//           "trace": r.content.decode()}, r.status_code)
Ref error_status_pair(Scope& scope, PyObject* r) {
    Ref status = attribute(r, wnames.status_code);
    if (!status) return nullptr;
    Ref code = formatted(status.get());
    if (!code) return nullptr;
    Ref message = Ref::steal(PyUnicode_Concat(wnames.endpoint_returns, code.get()));
    if (!message) return nullptr;
    Ref body = message_body(message.get());
    if (!body) return nullptr;
    Ref trace = body_text(scope, r, 34);
    if (!trace || PyDict_SetItem(body.get(), wnames.trace, trace.get()) < 0) return nullptr;
    status = attribute(r, wnames.status_code);
    if (!status) return nullptr;
    return pair(body.get(), status.get());
}

// Step 8: (r.json(), r.status_code), decoded a second time.
Ref answer_pair(Scope& scope, PyObject* r) {
    scope.set_line(36);
    Ref answer = Ref::steal(PyObject_CallMethodNoArgs(r, wnames.json));
    if (!answer) return nullptr;
    Ref status = attribute(r, wnames.status_code);
    if (!status) return nullptr;
    return pair(answer.get(), status.get());
}

// Steps 2 to 8, on the response `r` of the post.
OWN_FRAME Ref answer_to(Scope& scope, PyObject* r, PyObject* api_id) {
    scope.set_line(26);
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(r, wnames.json));
    if (!result) {
        // Raised here: it carries this scope's entry and a trace function
        // hears of it (and may replace it). What is pending then is caught
        // when it is an Exception.
        scope.raised(26);
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            scope.unwind();
            return nullptr;
        }
        return finish(scope, decoding_failure_pair(scope, r), 28);
    }
    scope.bind_local(result_, result.get());

    int mismatch = id_mismatch(r, api_id, result.get());
    if (mismatch < 0) return failed(scope, 29);
    if (mismatch) return finish(scope, id_mismatch_pair(api_id, result.get()), 31);

    int unexplained = unexplained_error(r, result.get());
    if (unexplained < 0) return failed(scope, 32);
    if (unexplained) return finish(scope, error_status_pair(scope, r), 34);

    return finish(scope, answer_pair(scope, r), 36);
}

}  // namespace

Ref warden_get_api_acl(const Function& f, PyObject* const* arguments) {
    Scope scope;
    if (!enter_call(scope, f, arguments)) return nullptr;
    Ref r = post_request(f, scope, arguments[self_], arguments[api_key_]);
    if (!r) return failed(scope, 24);
    scope.bind_local(r_, r.get());
    return answer_to(scope, r.get(), arguments[api_id_]);
}
