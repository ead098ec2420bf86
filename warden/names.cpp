#include "warden/names.h"

#include "common/names.h"

// The build setting: seconds that the post waits for the service, "0" for
// no bound. The build has checked that it is a plain decimal number.
#ifndef WARDEN_TIMEOUT_SECONDS
#define WARDEN_TIMEOUT_SECONDS "30"
#endif

WardenNames wnames;

namespace {

bool make_integer(PyObject*& slot, long value) {
    if (slot == nullptr) slot = PyLong_FromLong(value);
    return slot != nullptr;
}

// The post's keyword names and its time-out: json= and allow_redirects=
// always, timeout= only when the build sets a bound.
bool make_post_keywords() {
    if (wnames.post_keywords != nullptr) return true;
    double seconds = PyOS_string_to_double(WARDEN_TIMEOUT_SECONDS, nullptr, nullptr);
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    if (seconds == 0.0) {
        wnames.post_keywords = PyTuple_Pack(2, wnames.json, wnames.allow_redirects);
        return wnames.post_keywords != nullptr;
    }
    if (wnames.post_timeout == nullptr) wnames.post_timeout = PyFloat_FromDouble(seconds);
    if (wnames.post_timeout == nullptr) return false;
    wnames.post_keywords =
        PyTuple_Pack(3, wnames.json, wnames.allow_redirects, wnames.timeout);
    return wnames.post_keywords != nullptr;
}

}  // namespace

bool init_warden_names() {
    static const char* const texts[] = {
        "requests",  "post",      "json",        "allow_redirects", "timeout",
        "status_code", "content", "decode",
        "args",      "self",      "api_root",    "app_name",    "user_root", "role_root",
        "matrix_root", "api_key", "api_id",      "r",           "result",   "e",
        "id",        "message",   "trace",       "str",
        "user",      "role",      "matrix",      "/_/get_api_acl",
        "API ID ",   " and ",     " don't match", "API Endpoint returns code ", "",
    };
    constexpr size_t count = sizeof(texts) / sizeof(texts[0]);
    static_assert(count + 5 == sizeof(WardenNames) / sizeof(PyObject*),
                  "every text slot has its text");
    if (!intern_names(texts, reinterpret_cast<PyObject**>(&wnames), count)) return false;
    return make_post_keywords() && make_integer(wnames.ok, 200) &&
           make_integer(wnames.first_error, 300) && make_integer(wnames.unauthorized, 401);
}
