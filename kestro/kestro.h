// The kestro program's driver.
#pragma once

// The whole run of the program; its result is the exit status.
int kestro_main(int argc, char **argv);
