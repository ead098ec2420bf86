// The import steps of a module body.
#pragma once

#include "common/module.h"

bool run_import_step(ModuleRun& run, int line, const ImportStep& step);
bool run_from_import_step(ModuleRun& run, int line, const FromImportStep& step);

// Makes the step's names; false with an exception set on failure.
bool prepare_import_step(ImportStep& step);
bool prepare_from_import_step(FromImportStep& step);
