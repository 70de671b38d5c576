// The client program.
#include "win32/QXenc/qxenc_app.h"

int main(int argc, char** argv) { return qxenc_main(argc, argv); }
