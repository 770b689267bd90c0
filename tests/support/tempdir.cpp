// Temporary directories for tests; and the file service's cache off in the test
// programs.
#include "tests/support/tempdir.h"

#include "dos/file.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

// Many tests look at or change a host file while the engine has it open, as the
// file service without its cache lets them. The test programs therefore start
// with the cache off unless KESTRO_CACHE asks for it; the cache's own tests turn
// it on. Programs the tests start get the environment's setting.
const bool cache_off_in_tests = [] {
    if (!std::getenv("KESTRO_CACHE"))
        dos_cache_configure(0);
    return true;
}();

} // namespace

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}
