/* A tiny library for the loader's tests. */
int qx_dll_probe_answer(int x) { return x * 3 + 1; }
