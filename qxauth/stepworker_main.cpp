// The worker program of the function chains: serves one side of one chain
// instance over the socket pair on its standard input.
#include "qxauth/qxfc.h"

int main(int argc, char** argv) { return fc_worker_main(argc, argv); }
