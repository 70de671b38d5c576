/* An authentication agent plug-in of the tests. Its entry points are the
 * agent's operations: one start, two user-and-response (left out when
 * built with AGENT_NO_USER_AND_RESPONSE), three respond, four end, five
 * exit. Each call appends a line to $AUTH_AGENT_TRACE and returns the
 * status in $AUTH_AGENT_STATUS (0 when unset); auth_agent_erase() calls
 * the erase callback the program gave. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void (*g_erase)(void);

static void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void trace(const char* fmt, ...) {
    const char* path = getenv("AUTH_AGENT_TRACE");
    FILE* f = path ? fopen(path, "a") : NULL;
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

static int status(void) {
    const char* s = getenv("AUTH_AGENT_STATUS");
    return s ? atoi(s) : 0;
}

static int start(const char* site, char* user, int user_size, uintptr_t* session) {
    trace("start:%s:%d", site, user_size);
    snprintf(user, (size_t)user_size, "%s", "agent-user");
    *session = 77;
    return status();
}

#ifndef AGENT_NO_USER_AND_RESPONSE
static int user_and_response(const char* site, char* user, int user_size, char* response, int response_size) {
    trace("user_and_response:%s:%d:%d", site, user_size, response_size);
    snprintf(user, (size_t)user_size, "%s", "agent-user");
    snprintf(response, (size_t)response_size, "%s", "agent-pw");
    return status();
}
#endif

static int respond(uintptr_t session, const char* prompt, char* response, int response_size) {
    trace("respond:%lu:%s:%d", (unsigned long)session, prompt, response_size);
    snprintf(response, (size_t)response_size, "%s", "agent-response");
    return status();
}

static int end(uintptr_t session, int st, const char* text) {
    trace("end:%lu:%d", (unsigned long)session, st);
    (void)text;
    return 0;
}

static void on_exit_routine(void) { trace("exit"); }

const char* VendorDescription(void) { return "test authentication agent"; }

int RegisterAgent(int* version, void** ep1, void** ep2, void** ep3, void** ep4, void** ep5, void (*erase)(void)) {
    g_erase = erase;
    *version = 1;
    *ep1 = (void*)start;
#ifdef AGENT_NO_USER_AND_RESPONSE
    *ep2 = NULL;
#else
    *ep2 = (void*)user_and_response;
#endif
    *ep3 = (void*)respond;
    *ep4 = (void*)end;
    *ep5 = (void*)on_exit_routine;
    return 0;
}

void auth_agent_erase(void) {
    if (g_erase) g_erase();
}
