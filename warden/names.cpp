/*
 * Makes the module's Python strings, integers and one keyword tuple. Filled slots are kept, so a
 * call after a failure only makes what is still null.
 */
#include "warden/names.h"

#include "common/names.h"

WardenNames wnames;

namespace {

bool make_integer(PyObject*& slot, long value) {
    if (slot == nullptr) slot = PyLong_FromLong(value);
    return slot != nullptr;
}

}  // namespace

bool init_warden_names() {
    // Must follow the member order of WardenNames, because the struct is filled as an array of
    // pointers. The assertion below checks only the count: 31 texts plus 4 other constants make 35
    // members, so two swapped texts would still compile.
    static const char* const texts[] = {
        "requests",  "post",      "json",        "status_code", "content",  "decode",
        "args",      "self",      "api_root",    "app_name",    "user_root", "role_root",
        "matrix_root", "api_key", "api_id",      "r",           "result",   "e",
        "id",        "message",   "trace",       "str",
        "user",      "role",      "matrix",      "/_/get_api_acl",
        "API ID ",   " and ",     " don't match", "API Endpoint returns code ", "",
    };
    constexpr size_t count = sizeof(texts) / sizeof(texts[0]);
    static_assert(count + 4 == sizeof(WardenNames) / sizeof(PyObject*),
                  "every text slot has its text");
    if (!intern_names(texts, reinterpret_cast<PyObject**>(&wnames), count)) return false;
    if (wnames.json_keyword == nullptr) {
        wnames.json_keyword = PyTuple_Pack(1, wnames.json);
        if (wnames.json_keyword == nullptr) return false;
    }
    return make_integer(wnames.ok, 200) && make_integer(wnames.first_error, 300) &&
           make_integer(wnames.unauthorized, 401);
}
