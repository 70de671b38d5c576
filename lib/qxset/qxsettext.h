// The text form of object sets: reading and writing over C streams and
// texts in memory, with a scope through which a text refers to sets defined
// earlier, or to a database's objects, by name.
//
//   (name
//   	:member (value)
//   	:list (
//   		: (first)
//   		: (second)
//   	)
//   	:again value
//   )
//
// Names are bare or double-quoted (no escapes); '#' starts a comment up to
// the end of its line; a bare name as a value refers to the set defined
// under that name in scope. Members whose names begin with '_' are never
// written. Nesting is limited to 63 sets (QxScope::kLevels).
//
// Every read and write keeps its working state per thread; the error
// messages of the latest read are collected per thread (qxset_messages).
#pragma once

#include <cstddef>
#include <cstdio>

#include "lib/qxset/qxset.h"

// Error kinds of qxset_last_error.
enum QxSetTextError {
    kQxTextNoError = 0,
    kQxTextUnexpectedEof = 1,
    kQxTextSyntaxError = 2,
    kQxTextNonListDefinition = 3,
    kQxTextNotInScope = 4,
    kQxTextCannotAdd = 5,
    kQxTextNameTooLong = 6,
};

// A name holds at most this many bytes.
constexpr int kQxTextMaxName = 8191;

// Reading: the set read, owned by the caller with count 0, or null at the
// end of input or on failure (qxset_last_error then tells which). The
// database (may be null) lets the text name its objects. A stream is left
// just behind the set, so successive calls read successive sets.
QxSet* qxset_read_file(FILE* stream, QxSet* database);
QxSet* qxobj_read_next(FILE* stream);
QxSet* qxset_read_text_scope(const char* text, QxSet* database);
QxSet* qxset_read_text(const char* text);

// Writing to a stream: 0, or -1 when a write fails (what was written stays).
// A null set writes nothing. A set written with a database writes each of
// the database's objects that it holds by name. qxset_print and
// qxset_print_scope write to the standard output when the stream is null.
int qxset_fprint(FILE* stream, const QxSet* set, QxSet* database);
int qxset_print(FILE* stream, const QxSet* set);
int qxset_print_scope(FILE* stream, const QxSet* set, QxSet* database);

// Writing to memory. With a buffer the text and its NUL must fit in size
// bytes, else null (the buffer then holds the text up to the failure). With
// a null buffer the text goes to the calling thread's own buffer, which
// grows as needed and is reused by that thread's next such call.
char* qxset_sprint_scope(char* buffer, size_t size, const QxSet* set, QxSet* database);
char* qxset_sprint(char* buffer, size_t size, const QxSet* set);
char* qxset_to_text(char* buffer, size_t size, const QxSet* set);
// As qxset_sprint, but a set whose name was written before in scope is
// written by name even when it is another set of that name.
char* qxset_sprint_names(char* buffer, size_t size, const QxSet* set);

// Messages of the calling thread.
// The name that prefixes message lines ("\"name\", line N: "); null clears
// it. Either way the line count restarts at 0.
void qxset_set_source(const char* name);
// The message lines of the latest read (each ending in a newline), null
// terminated; null when there are none. Valid until the thread's next read.
const char* const* qxset_messages();
// The error kind of the thread's latest read, 0 for none.
int qxset_last_error();
// With 1: clears the source name and the messages, and from then on the
// calling thread's reads record each reference that is not in scope (once,
// as a message line "name\n") and leave its member out instead of failing.
// Any other value ends that.
void qxset_collect_unresolved(int on);
