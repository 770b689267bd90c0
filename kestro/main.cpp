// Entry point of the kestro program.
#include "kestro/dosui/kestro.h"

int main(int argc, char **argv) { return kestro_main(argc, argv); }
