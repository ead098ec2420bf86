// The class statement of Warden, as a table.
#pragma once

#include "common/class_statement.h"

extern ClassDef warden_class;  // Warden, line 4
