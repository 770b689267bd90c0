// The host set-up shared by the engine's tests: a DOS machine whose C: is a fresh
// temporary directory, with no injected faults, and the files of that directory
// read and written straight on the host, so that what reached the disk is seen
// independently of the layer under test. A fixture that derives from it and has
// its own TearDown calls this one's first.
#pragma once

#include "dos/file.h"
#include "dos/machine.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

// Install a machine whose one drive C: is dir, with the working directory cwd (a
// directory below dir, as the host writes it): 1, or -1 with the reason in error.
inline int install_c_with_cwd(const std::string &dir, const std::string &cwd, std::string &error)
{
    dos_machine_spec spec;
    dos_drive_spec c;
    c.letter = 'C';
    c.kind_given = true;
    c.dir = dir;
    spec.drives.push_back(c);
    spec.cwd = cwd;
    return dos_machine_install(spec, error);
}

class HostDirTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(dos_machine_single(dir.path()), 1);
        dos_fault_clear();
    }

    void TearDown() override { dos_fault_clear(); }

    std::string disk(const std::string &name)
    {
        std::ifstream in(dir.file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void write_host(const std::string &name, const std::string &bytes)
    {
        std::ofstream(dir.file(name), std::ios::binary | std::ios::trunc) << bytes;
    }

    TempDir dir;
};
