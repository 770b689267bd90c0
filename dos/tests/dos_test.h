// Helpers for the host layer's tests: a fixture that installs a one-drive machine
// on a fresh temporary directory and puts the environment back afterwards.
#pragma once

#include "dos/file.h"
#include "dos/machine.h"
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>

// Saves the variables the layer reads and restores them when it goes.
class EnvGuard {
  public:
    EnvGuard()
    {
        for (const char *name : {"KESTRO_DRIVES", "KESTRO_DOSVER", "KESTRO_LASTDRIVE",
                                 "KESTRO_CONSOLE", "TZ", "LC_ALL", "LC_CTYPE", "LANG"}) {
            const char *v = std::getenv(name);
            saved_[name] =
                v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string());
        }
    }
    ~EnvGuard()
    {
        for (auto &[name, value] : saved_) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }
    void unset(const char *name) { unsetenv(name); }

  private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void make_dir(const std::string &path) { mkdir(path.c_str(), 0755); }

// A machine whose C: is a fresh temporary directory, also the working directory.
class DosTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dos_fault_clear();
        ASSERT_EQ(dos_machine_single(tmp.path()), 1);
    }
    void TearDown() override
    {
        dos_fault_clear();
        dos_machine_reset();
    }
    EnvGuard env;
    TempDir tmp;
};
