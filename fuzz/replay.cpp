// The replay program: the main() a fuzz target gets when it is built without
// libFuzzer. Every file named, or found in a folder named, on the command line
// is given to the target once, in name order. A run that opens more file
// descriptors than it closes is a failure, as is a folder with no inputs.
#include "fuzz/fuzz.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

long open_descriptors()
{
    long n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        n++;
    return n;
}

std::vector<uint8_t> read_all(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

std::vector<fs::path> inputs_of(const char *arg)
{
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
        for (const fs::directory_entry &e : fs::directory_iterator(arg))
            if (e.is_regular_file())
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(arg);
    }
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
        return 2;
    }
    // Listed first: a target may change the working directory.
    std::vector<fs::path> files;
    for (int i = 1; i < argc; i++)
        for (const fs::path &file : inputs_of(argv[i]))
            files.push_back(fs::absolute(file));
    // A first empty input lets the target make what it keeps for the whole run.
    LLVMFuzzerTestOneInput(nullptr, 0);
    long replayed = 0;
    for (const fs::path &file : files) {
        {
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) {
                std::fprintf(stderr, "%s: no such input\n", file.c_str());
                return 1;
            }
            std::vector<uint8_t> data = read_all(file);
            long before = open_descriptors();
            LLVMFuzzerTestOneInput(data.data(), data.size());
            long after = open_descriptors();
            if (after != before) {
                std::fprintf(stderr, "%s: %ld file descriptors open before, %ld after\n",
                             file.c_str(), before, after);
                return 1;
            }
            replayed++;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::fprintf(stderr, "%ld inputs replayed\n", replayed);
    return 0;
}
