// Module warden: the import of requests, then the class Warden.
#include "common/module.h"
#include "warden/warden_class.h"

namespace {

ImportStep import_requests{"requests"};

Step steps[] = {
    {1, &import_requests},
    {4, nullptr, nullptr, &warden_class},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "warden", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ModuleDefinition warden_module{&definition, "warden", "<module warden>", steps,
                               sizeof(steps) / sizeof(steps[0])};

}  // namespace

PyMODINIT_FUNC PyInit_warden(void) { return start_module(warden_module); }
