// The client program. Start-up arrives with the engine.
#include <cstdio>

int main() {
    std::fprintf(stderr, "qxenc: the engine is not built yet\n");
    return 1;
}
