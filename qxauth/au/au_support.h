// Small routines the engine and the security servers share.
#pragma once

struct au_session;
class QxSet;

// 1 when the typed password hashes, with the stored hash's first two
// characters as salt, to the whole stored hash; else 0. A stored hash that
// begins with '#' is a disabled entry and never matches.
int au_password_matches(const char* stored, const char* typed);

// A session's auxiliary record and reply record, with their buffers.
struct au_aux {
    char* first = nullptr;
    char* second = nullptr;
};
struct au_reply {
    char* buffer = nullptr;
};
void au_aux_free(au_aux* record);
void au_reply_free(au_reply* record);
// Ends the session's SecurID exchange and frees its reply record.
void au_securid_free(au_session* session);

// The server object the user names in the member (a reference or a name),
// looked up in the "servers" class, then "netobj"; null when none.
const QxSet* au_user_server(const QxSet* user_obj, const char* member);
// The object of that name in the "servers" class, then "netobj"; or null.
const QxSet* au_find_server(const char* name);
