// Test fixture of the record manager: a fresh DOS machine whose C: is a temporary
// directory, and the record manager ended after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos/file.h"
#include "dos/machine.h"
#include "isam/isamint.h"
#include "tests/support/tempdir.h"

// The catalogue's seven fields.
inline const char *catalogue_fields[] = {"dsn", "size", "date", "time", "attr", "path", "Comments", nullptr};

class IsamTest : public ::testing::Test {
  protected:
    TempDir tmp;

    void SetUp() override { ASSERT_EQ(dos_machine_single(tmp.path()), 1); }
    void TearDown() override
    {
        isamexit();
        dos_fault_clear();
    }

    // Bytes of a host file in the temporary directory.
    std::vector<uint8_t> bytes(const std::string &name) const
    {
        std::ifstream in(tmp.file(name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    void write_bytes(const std::string &name, const std::vector<uint8_t> &data) const
    {
        std::ofstream out(tmp.file(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
    }
    bool exists(const std::string &name) const { return std::ifstream(tmp.file(name)).good(); }

    // A database name as a writable string (names are rewritten in place).
    static char *dbname(const char *name)
    {
        static char buf[256];
        std::snprintf(buf, sizeof buf, "%s", name);
        return buf;
    }
};
