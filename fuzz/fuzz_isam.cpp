// Fuzz target: a damaged database opened, walked and added to through the record
// manager.
//
// Input: one byte N, N bytes of operations, four bytes (little-endian) giving the
// length of the data file, the data file, then the index file. The operations
// walk every index, add records, define an index, flush, close and reopen the
// database, and arm a failure of the host for one of the next calls. A database
// the checker finds sound when it is opened must still be sound after the
// operations, unless one of them failed part way as it is made to.
#include "dos/file.h"
#include "dos/machine.h"
#include "fuzz/fuzz.h"
#include "isam/checkdb.h"
#include "isam/isam.h"

#include <string>
#include <vector>

namespace {

constexpr int WALK_MAX = 64;   // records of one walk
constexpr int INDEXES_MAX = 8; // indexes walked
constexpr int FIELDS_MAX = 64; // fields given values by an addition

void setup() { fuzz_once(fuzz_single_machine); }

isam_db *open_db()
{
    char name[] = "FUZZ";
    return iopen_db(name);
}

void walk(isam_db *db, isam_index *index)
{
    if (ifindhead(db, index) != 1)
        return;
    std::vector<char *> vector(size_t(db->nfields) + 1);
    char buffer[2048];
    for (int n = 0; n < WALK_MAX; n++) {
        int16_t len = 0;
        igetreclen(db, index, &len);
        if (igetrec(db, index, vector.data(), buffer, int16_t(sizeof buffer)) == 1) {
            for (int16_t f = 0; f < db->nfields; f++)
                if (vector[f] && (vector[f] < buffer || vector[f] >= buffer + sizeof buffer))
                    fuzz_fail("a value points outside the record buffer");
        }
        if (ifindnext(db, index) != 1)
            break;
    }
}

// The n-th open index (0 the Physical Index), or null.
isam_index *nth_index(isam_db *db, int n)
{
    char **names = igetindexnames(db);
    for (int i = 0; names && names[i]; i++)
        if (i == n)
            return ihandle(db, names[i]);
    return nullptr;
}

void scan_all(isam_db *db)
{
    char **names = igetindexnames(db);
    std::vector<std::string> copy;
    for (int i = 0; names && names[i] && i < INDEXES_MAX; i++)
        copy.push_back(names[i]);
    for (const std::string &name : copy) {
        isam_index *index = ihandle(db, name.c_str());
        if (index) {
            igetdesc(db, index);
            walk(db, index);
        }
    }
}

// Set when an operation failed part way by design: a record added to the data
// file but refused by an index (its key too long for the tree's blocks, say)
// stays there, keyed in the other indexes; an index whose fill failed stays
// defined with the keys it took. The checker would rightly report either.
bool partial = false;

void add(isam_db *db, fuzz_reader &ops)
{
    int n = db->nfields < FIELDS_MAX ? db->nfields : FIELDS_MAX;
    std::vector<std::string> text(static_cast<size_t>(n));
    std::vector<const char *> values(size_t(db->nfields) + 1, nullptr);
    uint8_t shape = ops.byte();
    for (int i = 0; i < n; i++) {
        if (shape & 1)
            text[i] = ops.bytes(ops.byte() % 16);
        else
            text[i] = std::string(size_t(shape % 40 + i), char('a' + i % 26));
        text[i] = std::string(text[i].c_str()); // a value ends at its first NUL
        values[i] = text[i].c_str();
    }
    if (iaddrec(db, nth_index(db, ops.byte() % 3), values.data()) != 1)
        partial = true;
}

void define_index(isam_db *db, fuzz_reader &ops)
{
    char **fields = igetfldnames(db);
    if (!fields || !fields[0])
        return;
    int nfields = 0;
    while (fields[nfields])
        nfields++;
    std::vector<std::string> chosen;
    uint8_t k = ops.byte() % 3 + 1;
    for (int i = 0; i < k; i++)
        chosen.push_back(fields[ops.byte() % nfields]);
    std::vector<const char *> list;
    for (const std::string &f : chosen)
        list.push_back(f.c_str());
    list.push_back(nullptr);
    std::string name = "X" + std::to_string(ops.byte() % 4);
    // A refusal (a name in use, an unknown field, no number left) comes before
    // anything is written; other failures may leave the index half filled.
    if (imkindex(db, name.c_str(), list.data()) != 1 && isam_errno != 17 && isam_errno != 18 &&
        isam_errno != 13)
        partial = true;
}

bool run_ops(isam_db *&db, fuzz_reader &ops)
{
    bool write_failed = false;
    while (!ops.done() && db) {
        switch (ops.byte() % 6) {
        case 0:
            scan_all(db);
            break;
        case 1:
            add(db, ops);
            break;
        case 2:
            define_index(db, ops);
            break;
        case 3:
            write_failed |= iflush_db(db) != 1;
            break;
        case 4:
            write_failed |= iclose_db(db) != 1;
            db = open_db();
            break;
        case 5: {
            // One of the next few host calls fails; the files may be left half written.
            static const dos_fault_op kinds[] = {FAULT_READ, FAULT_WRITE, FAULT_OPEN, FAULT_CLOSE};
            uint8_t b = ops.byte();
            dos_fault_arm(kinds[b % 4], b / 4 % 8 + 1);
            write_failed = true;
            break;
        }
        }
    }
    return write_failed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size == 0)
        return 0;
    fuzz_reader in{data, size};
    size_t nops = in.byte();
    std::string ops_bytes = in.bytes(nops);
    size_t db_len = in.u32();
    std::string db_bytes = in.bytes(db_len);
    std::string idx_bytes = in.bytes(size);
    fuzz_write(fuzz_dir() + "/FUZZ.DB", db_bytes.data(), db_bytes.size());
    fuzz_write(fuzz_dir() + "/FUZZ.IDX", idx_bytes.data(), idx_bytes.size());

    partial = false;
    isam_db *db = open_db();
    if (db) {
        bool sound = isam_check(db).empty();
        fuzz_reader ops{reinterpret_cast<const uint8_t *>(ops_bytes.data()), ops_bytes.size()};
        bool write_failed = run_ops(db, ops);
        if (db && sound && !write_failed && !partial) {
            std::string faults = isam_check(db);
            if (!faults.empty())
                fuzz_fail("a sound database was damaged by the operations", faults);
        }
        if (db)
            iclose_db(db);
    }
    isamexit();
    dos_fault_clear();
    return 0;
}
