// The bodies of Warden's two functions.
#pragma once

#include "warden/function.h"

// Warden.__init__(self, api_root, app_name), first line 7.
Ref warden_init(const Function& f, PyObject* const* arguments);

// Warden.get_api_acl(self, api_key, api_id), first line 14.
Ref warden_get_api_acl(const Function& f, PyObject* const* arguments);
