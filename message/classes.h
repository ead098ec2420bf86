// The seven document classes of module message, as tables.
#pragma once

#include "common/class_statement.h"

extern ClassDef action_result_class;        // VeskActionResult, line 9
extern ClassDef record_item_class;          // VeskRecordItem, line 14
extern ClassDef record_book_class;          // VeskRecordBook, line 21
extern ClassDef file_msg_class;             // VeskFileMsg, line 41
extern ClassDef document_delete_class;      // VeskDocumentDeleteMsg, line 47
extern ClassDef collection_delete_class;    // VeskCollectionDeleteMsg, line 53
extern ClassDef error_message_class;        // VeskErrorMessage, line 60
