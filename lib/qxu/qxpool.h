// Block pool for small records (hash entries, set records): size classes of
// whole 32-bit words in 4096-byte pages. One pool serves every event-loop
// environment; the environment argument is accepted for the callers' sake.
#pragma once

#include <cstddef>

struct T_env;

void* qx_pool_alloc(T_env* env, size_t size);
void qx_pool_free(T_env* env, void* block);

// Pages the pool holds now (for tests and statistics).
size_t qx_pool_page_count();
