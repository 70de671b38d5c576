// The SecurID client library's calling convention: the client buffer the
// caller owns for one exchange and the five entry points. The buffer's size
// is fixed by the library; fields past the PIN properties are its own.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ACE_CLIENT_SIZE 940
#define ACE_PIN_MAX 32

struct ace_client {
    int user_selectable;  // 0 the system chooses, 1 the user may, 2 must
    int alphanumeric;
    int min_pin_len;
    int max_pin_len;
    char system_pin[ACE_PIN_MAX];
    char opaque[ACE_CLIENT_SIZE - 4 * sizeof(int) - ACE_PIN_MAX];
};

// Results of sd_check and sd_next.
#define ACE_ACCESS_OK 0
#define ACE_ACCESS_DENIED 1
#define ACE_NEXT_CODE_REQUIRED 2
#define ACE_NEW_PIN_REQUIRED 5
// Result of sd_pin when the PIN was taken.
#define ACE_PIN_ACCEPTED 6

typedef int (*ace_sd_init_fn)(struct ace_client* client);
typedef int (*ace_sd_check_fn)(const char* passcode, const char* user, struct ace_client* client);
typedef int (*ace_sd_next_fn)(const char* next_code, struct ace_client* client);
typedef int (*ace_sd_pin_fn)(const char* pin, int cancel, struct ace_client* client);
typedef void (*ace_sd_close_fn)(struct ace_client* client);

#ifdef __cplusplus
}
static_assert(sizeof(ace_client) == ACE_CLIENT_SIZE, "the library's buffer size");
#endif
