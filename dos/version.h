// DOS version service.
#pragma once

// The DOS version: 6.22 unless KESTRO_DOSVER or the installed machine says otherwise.
void dos_version(int *major, int *minor);
