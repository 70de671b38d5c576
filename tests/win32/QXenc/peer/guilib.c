/* A user-interface plug-in of the tests, built in variants:
 * GUILIB_VERSION the interface version it claims (default 1),
 * GUILIB_NO_REGISTER leaves RegisterAgent out,
 * GUILIB_NO_THIRD leaves the third entry point empty.
 * Its exit routine appends "exit\n" to $GUILIB_TRACE. */
#include <stdio.h>
#include <stdlib.h>

#ifndef GUILIB_VERSION
#define GUILIB_VERSION 1
#endif

static void entry(void) {}

static void on_exit_routine(void) {
    const char* trace = getenv("GUILIB_TRACE");
    FILE* f = trace ? fopen(trace, "a") : NULL;
    if (f) {
        fputs("exit\n", f);
        fclose(f);
    }
}

const char* VendorDescription(void) { return "test plug-in"; }

#ifndef GUILIB_NO_REGISTER
int RegisterAgent(int* version, void** ep1, void** ep2, void** ep3, void** ep4, void** ep5, void (*erase)(void)) {
    (void)erase;
    *version = GUILIB_VERSION;
    *ep1 = (void*)entry;
    *ep2 = NULL;
#ifdef GUILIB_NO_THIRD
    *ep3 = NULL;
#else
    *ep3 = (void*)entry;
#endif
    *ep4 = (void*)entry;
    *ep5 = (void*)on_exit_routine;
    return 0;
}
#endif
