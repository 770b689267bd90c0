// Shared pieces of the fuzz targets: the entry point every target defines, a
// private working directory, whole-file writes and a reader that takes bytes off
// the front of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// A directory of this process alone, made on the first call and removed with all
// it holds when the process exits normally.
const std::string &fuzz_dir();

// Replace the file at path with the given bytes. Aborts when it cannot.
void fuzz_write(const std::string &path, const void *data, size_t size);

// Send standard output to /dev/null: the code under test logs there.
void fuzz_quiet_stdout();

// The target's set-up, run before its first input only: standard output sent
// to /dev/null, then prepare.
void fuzz_once(void (*prepare)());

// Install the machine most targets run on: C: is fuzz_dir(), the working directory.
void fuzz_single_machine();

// Stop with a message: a target found that an invariant does not hold.
[[noreturn]] void fuzz_fail(const char *what, const std::string &detail = std::string());

// Bytes taken one after another off an input; past its end every read gives 0.
struct fuzz_reader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;

    bool done() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
    // Up to n bytes as a string (fewer at the end of the input).
    std::string bytes(size_t n);
    // The bytes up to the next NUL (taken off too) or the end of the input.
    std::string text();
};
