// Small text helpers of the authentication and server code.
#pragma once

#include <string>

// The number of dots when text holds only digits and at most 3 dots, else 0.
int ip_dot_count(const char* text);
// Turns text to lower case in place.
void str_lower(char* text);
// n in signed decimal.
std::string int_to_text(long n);
// 1 when text is not null and begins with "t".
int text_is_true(const char* text);

// Two values of the calling thread's record, for the daemon-command and
// partner-SDK code.
void thread_ctx_set(void* first, void* second);
void thread_ctx_get(void** first, void** second);
