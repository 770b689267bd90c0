// The shared pieces of the fuzz targets: the private directory, file writes,
// quiet standard output and the byte reader.
#include "fuzz/fuzz.h"

#include "dos/machine.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

// Empty until fuzz_dir() succeeds; later calls and the exit handler both go by it.
std::string made_dir;

void remove_dir()
{
    if (made_dir.empty())
        return;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing inside an exit handler.
    std::filesystem::remove_all(made_dir, ec);
}

} // namespace

const std::string &fuzz_dir()
{
    if (made_dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern then holds the real name.
        if (!mkdtemp(pattern.data()))
            fuzz_fail("cannot make a private directory", pattern);
        made_dir = pattern;
        // Registered once, as made_dir is now set; fuzz_fail aborts, which skips this handler and
        // leaves the directory behind.
        std::atexit(remove_dir);
    }
    return made_dir;
}

void fuzz_write(const std::string &path, const void *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fuzz_fail("cannot create", path);
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // A write may take fewer bytes than asked, so the loop carries on with the rest.
        ssize_t n = write(fd, p, size);
        if (n <= 0) {
            close(fd);
            fuzz_fail("cannot write", path);
        }
        p += n;
        size -= size_t(n);
    }
    close(fd);
}

void fuzz_quiet_stdout()
{
    // Without this flush, text already buffered would go to /dev/null too.
    std::fflush(stdout);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

void fuzz_once(void (*prepare)())
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzz_quiet_stdout();
    prepare();
}

void fuzz_single_machine()
{
    if (dos_machine_single(fuzz_dir()) != 1)
        fuzz_fail("cannot install the machine");
}

void fuzz_fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

std::string fuzz_reader::bytes(size_t n)
{
    // Comparing with what is left avoids an overflowing pos + n: with 3 bytes left, n = 10 takes
    // 3.
    size_t take = n < size - pos ? n : size - pos;
    if (pos >= size)
        take = 0;
    std::string s(reinterpret_cast<const char *>(data + pos), take);
    pos += take;
    return s;
}

std::string fuzz_reader::text()
{
    std::string s;
    while (pos < size && data[pos] != 0)
        s += char(data[pos++]);
    // Steps over the NUL, so "AB", NUL, "C" reads as "AB", then "C".
    if (pos < size)
        pos++;
    return s;
}
