// Test fixture of the record manager: a fresh DOS machine whose C: is a temporary
// directory, and the record manager ended after every test.
#pragma once

#include "cbt/cbt.h"
#include "dos/file.h"
#include "dos/machine.h"
#include "isam/isamint.h"
#include "tests/support/hostdir.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

// The catalogue's seven fields.
inline const char *catalogue_fields[] = {"dsn",  "size", "date",     "time",
                                         "attr", "path", "Comments", nullptr};
// The field of the catalogue's index DSN.
inline const char *dsn_fields[] = {"dsn", nullptr};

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

    // A new, empty catalogue database C:\CATALOG.
    static isam_db *create_catalogue(const char *name = "catalog")
    {
        return icreate_db(dbname(name), 512, catalogue_fields);
    }

    // The values of the record at address, as strings ("(null)" for none).
    static std::vector<std::string> record_at(isam_db *db, int32_t address)
    {
        std::vector<std::string> values;
        isam_rec *rec = I_fetchrec(db->data_fd, address, db->nfields);
        if (!rec)
            return values;
        for (int i = 0; i < db->nfields; i++)
            values.push_back(rec->values[i] ? rec->values[i] : "(null)");
        I_rlserec(rec);
        return values;
    }

    // Give up the record at address: its keys leave every defined index and its
    // slot becomes free space (the record manager itself never removes records).
    static int remove_record(isam_db *db, int32_t address)
    {
        isam_rec *rec = I_fetchrec(db->data_fd, address, db->nfields);
        if (!rec)
            return -1;
        int16_t len = rec->len;
        int result = 1;
        for (isam_index *index = db->indexes; index; index = index->link) {
            if (index->number == 0)
                continue;
            int keylen =
                I_mkkey(index, const_cast<const char **>(rec->values), I_db_key.buf, I_key_limit());
            if (keylen < 0 || cbdelete(index->tree, I_db_key.buf, keylen, address) != 1)
                result = -1;
        }
        I_rlserec(rec);
        if (I_add_hole(db, address, len) != 1)
            result = -1;
        return result;
    }
};

// Tests that start on a new catalogue database, open with its Physical Index.
class CatalogueTest : public IsamTest {
  protected:
    isam_db *db = nullptr;
    isam_index *physical = nullptr;

    void SetUp() override
    {
        IsamTest::SetUp();
        db = create_catalogue();
        ASSERT_NE(db, nullptr);
        physical = ihandle(db, iphysical);
        ASSERT_NE(physical, nullptr);
    }
};
