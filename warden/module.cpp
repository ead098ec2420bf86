// Module warden: the import of requests, then the class Warden.
#include "common/module.h"
#include "warden/warden_class.h"

#include <iterator>

namespace {

ImportStep import_requests{"requests"};

Step steps[] = {
    {1, &import_requests},
    {4, nullptr, nullptr, &warden_class},
};

PyModuleDef definition = module_def("warden");

ModuleDefinition warden_module{&definition, "warden", "<module warden>", steps,
                               std::size(steps)};

}  // namespace

PyMODINIT_FUNC PyInit_warden(void) { return start_module(warden_module); }
