// Module message: its imports, then its seven document classes.
#include "common/module.h"
#include "message/classes.h"

#include <iterator>

namespace {

// Each name array is paired below with a hand-written count, here 5. A smaller count would leave
// names unbound, and a larger one would read past the array.
const char* const fields_1[] = {"StringField", "IntField", "BooleanField", "DictField",
                                "ByteField"};
const char* const fields_2[] = {"TimestampField", "FloatField", "DecimalField"};
const char* const engine_fields[] = {"EmbeddedDocumentField", "ListField"};
const char* const engine_bases[] = {"Document", "EmbeddedDocument"};

ImportStep import_uuid{"uuid"};
ImportStep import_decimal{"decimal"};
FromImportStep import_fields_1{"vesk_fields", fields_1, 5};
FromImportStep import_fields_2{"vesk_fields", fields_2, 3};
FromImportStep import_engine_fields{"vesk_engine", engine_fields, 2};
FromImportStep import_engine_bases{"vesk_engine", engine_bases, 2};

// Column order is line, import, from-import, class; run_step tests them in that order, so exactly
// one pointer may be set. Imports come first because the class bodies use their names. A class
// step repeats its ClassDef's line, which the module's traceback entry reports on failure.
Step steps[] = {
    {1, &import_uuid},
    {2, &import_decimal},
    {3, nullptr, &import_fields_1},
    {4, nullptr, &import_fields_2},
    {5, nullptr, &import_engine_fields},
    {6, nullptr, &import_engine_bases},
    {9, nullptr, nullptr, &action_result_class},
    {14, nullptr, nullptr, &record_item_class},
    {21, nullptr, nullptr, &record_book_class},
    {41, nullptr, nullptr, &file_msg_class},
    {47, nullptr, nullptr, &document_delete_class},
    {53, nullptr, nullptr, &collection_delete_class},
    {60, nullptr, nullptr, &error_message_class},
};

// Not const: start_module writes the current name into m_name.
PyModuleDef definition = module_def("message");

ModuleDefinition message_module{&definition, "message", "<module message>", steps,
                                std::size(steps)};

}  // namespace

// The interpreter finds this function by its name, PyInit_ followed by the module's name.
PyMODINIT_FUNC PyInit_message(void) { return start_module(message_module); }
