// Names and constants of module warden, made once when the module first
// starts and kept for the process.
#pragma once

#include "common/ref.h"

struct WardenNames {
    // Attribute, parameter and key names.
    PyObject* requests;
    PyObject* post;
    PyObject* json;
    PyObject* allow_redirects;
    PyObject* timeout;
    PyObject* status_code;
    PyObject* content;
    PyObject* decode;
    PyObject* args;
    PyObject* self;
    PyObject* api_root;
    PyObject* app_name;
    PyObject* user_root;
    PyObject* role_root;
    PyObject* matrix_root;
    PyObject* api_key;
    PyObject* api_id;
    PyObject* r;
    PyObject* result;
    PyObject* e;
    PyObject* id;
    PyObject* message;
    PyObject* trace;
    PyObject* str;
    // Texts.
    PyObject* user;
    PyObject* role;
    PyObject* matrix;
    PyObject* acl_path;          // /_/get_api_acl
    PyObject* api_id_prefix;     // "API ID "
    PyObject* and_text;          // " and "
    PyObject* dont_match;        // " don't match"
    PyObject* endpoint_returns;  // "API Endpoint returns code "
    PyObject* empty;             // "": the format specification, the join separator
    // Other constants.
    PyObject* post_keywords;     // ("json", "allow_redirects", "timeout"): keyword
                                 // names of the post call; without "timeout" when
                                 // the build sets no time-out
    PyObject* post_timeout;      // the build's time-out in seconds, a float; null
                                 // when it sets none
    PyObject* ok;                // 200
    PyObject* first_error;       // 300
    PyObject* unauthorized;      // 401
};

extern WardenNames wnames;

// Fills `wnames` on the first call; false with an exception set on failure.
bool init_warden_names();
