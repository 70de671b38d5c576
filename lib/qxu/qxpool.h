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
// Sanitizer builds give every block a page of its own; tests turn the shared
// pages back on to exercise them. Blocks keep working across a change.
// Returns the previous setting.
int qx_pool_set_paged(int on);
