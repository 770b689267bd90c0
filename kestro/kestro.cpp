// The kestro program: options, configuration file, banner, phases.
#include "kestro/kestro.h"

int kestro_main(int, char **) { return 0; }
