// The document classes. Each table lists the class body's statements with
// their source lines; the class statement runs them in order.
#include "message/classes.h"

#include "common/class_table.h"

#include <iterator>

using namespace table;

namespace {

// Base lists are paired with a hand-written count of 1 in each ClassDef, so adding a base means
// changing both the array and that count.
const char* const embedded_document[] = {"EmbeddedDocument"};
const char* const document[] = {"Document"};

// Annotations.
Expr bool_type = builtin("bool");
Expr bytes_type = builtin("bytes");
Expr dict_type = builtin("dict");
Expr float_type = builtin("float");
Expr int_type = builtin("int");
Expr list_type = builtin("list");
Expr str_type = builtin("str");
// Refers to the name that the module's import step for decimal binds, so that step has to run
// before record_item_class uses the annotation decimal.Decimal.
Expr decimal_module = name("decimal");
Expr decimal_type = attr(&decimal_module, "Decimal");

// Fields called without arguments.
Expr string_field = call("StringField");
Expr int_field = call("IntField");
Expr float_field = call("FloatField");
Expr decimal_field = call("DecimalField");
// Serves start_time, whose annotation is float: annotation and field are separate expressions in a
// statement, and neither is derived from the other.
Expr timestamp_field = call("TimestampField");
Expr byte_field = call("ByteField");
Expr boolean_field = call("BooleanField");

}  // namespace

// class VeskActionResult(EmbeddedDocument):                     line 9
namespace {
Expr successful_description = text("Action is successful?");
Expr true_value = constant([]() -> PyObject* { Py_RETURN_TRUE; });
// Spells BooleanField(description="Action is successful?", required=True). An Arg holds only the
// address of its expression, so the expressions live in static storage like the tables that point
// at them.
Arg successful_args[] = {{"description", &successful_description}, {"required", &true_value}};
Expr successful_field = call("BooleanField", successful_args);
Expr action_message_description = text("Action Message");
Arg action_message_args[] = {{"description", &action_message_description}};
Expr action_message_field = call("StringField", action_message_args);

Stmt action_result_body[] = {
    annotated(10, "successful", &bool_type, &successful_field),
    annotated(11, "message", &str_type, &action_message_field),
};
}  // namespace
// Defined outside the unnamed namespace because message/module.cpp refers to it through the extern
// declaration in the header. The nullptr stands where a class with a docstring has its text, and
// std::size keeps the statement count in step with the table.
ClassDef action_result_class = {"VeskActionResult", 9, embedded_document, 1, nullptr,
                                action_result_body, std::size(action_result_body)};

// class VeskRecordItem(EmbeddedDocument):                       line 14
namespace {
Stmt record_item_body[] = {
    annotated(15, "name", &str_type, &string_field),
    annotated(16, "int_value", &int_type, &int_field),
    annotated(17, "float_value", &float_type, &float_field),
    annotated(18, "decimal_value", &decimal_type, &decimal_field),
};
}  // namespace
ClassDef record_item_class = {"VeskRecordItem", 14, embedded_document, 1, nullptr,
                              record_item_body, std::size(record_item_body)};

// class VeskRecordBook(Document):                               line 21
namespace {
// Builds {"collection_name": "vesk_recorder"}. The dicts and lists in these tables, being mutable,
// are made through fresh, while the immutable True and 200 go through constant.
Expr meta_option = fresh([] { return Py_BuildValue("{s:s}", "collection_name", "vesk_recorder"); });
// Builds a list of three names, each of which must match a field declared in record_book_body;
// renaming a field there means changing it here too.
Expr cluster_option =
    fresh([] { return Py_BuildValue("[sss]", "app_name", "class_name", "method_name"); });
// Builds {"type": "hour", "field": "start_time"}; the second value names the start_time statement
// of the same class body.
Expr partition_option =
    fresh([] { return Py_BuildValue("{s:s,s:s}", "type", "hour", "field", "start_time"); });
// Names the class that record_item_class creates, so its step has to come before that of
// record_book_class in the module's step table.
Expr record_item = name("VeskRecordItem");
Arg record_item_args[] = {{"document_type", &record_item}};
Expr record_item_field = call("EmbeddedDocumentField", record_item_args);
// The null keyword makes this a positional argument. Together the four definitions spell
// ListField(EmbeddedDocumentField(document_type=VeskRecordItem)).
Arg consumption_args[] = {{nullptr, &record_item_field}};
Expr consumption_field = call("ListField", consumption_args);

// The three plain statements have no annotation expression, unlike the fields after them. Many
// fields share the address of string_field, so giving one of them arguments takes an expression of
// its own; editing string_field would change them all, in the other classes as well.
Stmt record_book_body[] = {
    plain(25, "_meta", &meta_option),
    plain(26, "_cluster_fields", &cluster_option),
    plain(27, "_partition_info", &partition_option),
    annotated(28, "app_name", &str_type, &string_field),
    annotated(29, "class_name", &str_type, &string_field),
    annotated(30, "method_type", &str_type, &string_field),
    annotated(31, "method_name", &str_type, &string_field),
    annotated(32, "start_time", &float_type, &timestamp_field),
    annotated(33, "transaction_id", &str_type, &string_field),
    annotated(34, "user_name", &str_type, &string_field),
    annotated(35, "api_key_id", &str_type, &string_field),
    annotated(36, "remote_ip", &str_type, &string_field),
    annotated(37, "status_code", &int_type, &int_field),
    annotated(38, "consumption", &list_type, &consumption_field),
};
}  // namespace
// The two newlines and four spaces at the end belong to the docstring as Python code would see it
// in __doc__, so trimming them changes the class.
ClassDef record_book_class = {"VeskRecordBook", 21, document, 1,
                              "Record the cost of an API call\n\n    ", record_book_body,
                              std::size(record_book_body)};

// class VeskFileMsg(Document):                                  line 41
namespace {
Expr octet_stream = text("application/octet-stream");
// Spells StringField(default="application/octet-stream"), which is why mime_type does not use the
// shared string_field.
Arg mime_type_args[] = {{"default", &octet_stream}};
Expr mime_type_field = call("StringField", mime_type_args);

Stmt file_msg_body[] = {
    annotated(42, "file_name", &str_type, &string_field),
    annotated(43, "mime_type", &str_type, &mime_type_field),
    annotated(44, "file_content", &bytes_type, &byte_field),
};
}  // namespace
ClassDef file_msg_class = {"VeskFileMsg", 41, document, 1, nullptr, file_msg_body,
                           std::size(file_msg_body)};

// class VeskDocumentDeleteMsg(EmbeddedDocument):                line 47
namespace {
Expr collection_a = text("Collection A");
Arg collection_args[] = {{"sample", &collection_a}};
Expr collection_field = call("StringField", collection_args);
// This and the next three definitions build str(uuid.uuid4()) from the inside out: name,
// attribute, call, conversion to text. The name uuid comes from the module's first import step.
// The sample is computed while the class body runs, not once per document.
Expr uuid_module = name("uuid");
Expr uuid4 = attr(&uuid_module, "uuid4");
Expr uuid4_call = call_method(&uuid4);
Expr uuid_text = str_of(&uuid4_call);
Arg id_args[] = {{"sample", &uuid_text}};
Expr id_field = call("StringField", id_args);
Expr result_sample = constant([] { return PyLong_FromLong(200); });
Arg result_args[] = {{"sample", &result_sample}};
Expr result_field = call("IntField", result_args);

Stmt document_delete_body[] = {
    annotated(48, "collection", &str_type, &collection_field),
    annotated(49, "id", &str_type, &id_field),
    annotated(50, "result", &int_type, &result_field),
};
}  // namespace
ClassDef document_delete_class = {"VeskDocumentDeleteMsg", 47, embedded_document, 1, nullptr,
                                  document_delete_body, std::size(document_delete_body)};

// class VeskCollectionDeleteMsg(Document):                      line 53
namespace {
// Names the class made by document_delete_class, whose step therefore has to precede the one for
// collection_delete_class.
Expr document_delete = name("VeskDocumentDeleteMsg");
Arg document_delete_args[] = {{"document_type", &document_delete}};
Expr document_delete_field = call("EmbeddedDocumentField", document_delete_args);
Arg deleted_args[] = {{nullptr, &document_delete_field}};
Expr deleted_field = call("ListField", deleted_args);
// Builds {"Collection B": {400: 1, 403: 2}}: the outer key is a string, the inner keys and values
// are integers taken from C ints, so the arguments must keep the order and types of the format.
Expr ignored_sample =
    fresh([] { return Py_BuildValue("{s:{i:i,i:i}}", "Collection B", 400, 1, 403, 2); });
Arg ignored_args[] = {{"sample", &ignored_sample}};
Expr ignored_field = call("DictField", ignored_args);

// Reuses collection_field from the previous class: the unnamed namespace blocks of one source file
// are the same namespace. A change to its sample therefore shows up in both classes.
Stmt collection_delete_body[] = {
    annotated(54, "collection", &str_type, &collection_field),
    annotated(55, "drop", &bool_type, &boolean_field),
    annotated(56, "deleted", &list_type, &deleted_field),
    annotated(57, "ignored", &dict_type, &ignored_field),
};
}  // namespace
ClassDef collection_delete_class = {"VeskCollectionDeleteMsg", 53, document, 1, nullptr,
                                    collection_delete_body, std::size(collection_delete_body)};

// class VeskErrorMessage(EmbeddedDocument):                     line 60
namespace {
Expr error_type = text("Error Type");
Arg error_type_args[] = {{"sample", &error_type}};
Expr error_type_field = call("StringField", error_type_args);
Expr error_message = text("Error Message");
Arg error_message_args[] = {{"sample", &error_message}};
Expr error_message_field = call("StringField", error_message_args);
Expr error_trace = text("Error trace");
Arg error_trace_args[] = {{"sample", &error_trace}};
Expr error_trace_field = call("StringField", error_trace_args);

// All three fields are strings, but each has its own sample and so its own call expression instead
// of the shared string_field.
Stmt error_message_body[] = {
    annotated(61, "type", &str_type, &error_type_field),
    annotated(62, "message", &str_type, &error_message_field),
    annotated(63, "trace", &str_type, &error_trace_field),
};
}  // namespace
ClassDef error_message_class = {"VeskErrorMessage", 60, embedded_document, 1, nullptr,
                                error_message_body, std::size(error_message_body)};
