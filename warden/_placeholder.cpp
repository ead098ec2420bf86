// Throwaway: lets the build be tested before the real module exists.
#include <Python.h>

static PyModuleDef placeholder_def = {
    PyModuleDef_HEAD_INIT, "warden", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_warden() { return PyModule_Create(&placeholder_def); }
