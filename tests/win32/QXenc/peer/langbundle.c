/* A language bundle of the tests: its version text is LANG_VERSION. */
#include <stddef.h>

struct bundle_string {
    unsigned id;
    const char* text;
};

static const struct bundle_string table[] = {{114, "Erreur d'initialisation."}};

const char* QxFileVersion(void) { return LANG_VERSION; }

const struct bundle_string* QxStringTable(size_t* count) {
    *count = sizeof table / sizeof table[0];
    return table;
}
