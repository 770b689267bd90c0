// Writes the seed inputs of the cbt and isam corpora: index files and databases
// made by the engine itself, and files named on the command line (an .IDX file
// becomes a cbt seed, an .DB file with the .IDX beside it an isam seed), each
// wrapped in the target's input layout with a fixed list of operations.
//
//   fuzz_seeds CORPUS_FOLDER [FILE.IDX | FILE.DB]...
#include "cbt/cbt.h"
#include "dos/machine.h"
#include "fuzz/fuzz.h"
#include "isam/isam.h"
#include "isam/isamint.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The bytes of a literal, NULs included.
template <size_t N> std::string literal(const char (&s)[N]) { return std::string(s, N - 1); }

// Operations touching every case of each target, on both handles.
const std::string cbt_ops = literal("\x00\x81\x04\x03"
                                    "ABC"
                                    "\x02\x83\x06\x02"
                                    "AB"
                                    "\x07\x00\x01"
                                    "\x0c\x14\x08\x09\x01Z\x05\x00\x01\x0a\x0b\x8b\x00\x01\x07\x01Q"
                                    "\x09\x00\x02\x00\x0d\x05\x86\x90\x01\x00\x00\x00");
const std::string isam_ops = literal("\x00\x01\x03\x01\x00\x02\x01\x00\x01\x00\x03\x04\x00\x01"
                                     "\x05\x02"
                                     "ab"
                                     "\x01\x00");

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_seed(const fs::path &path, const std::string &bytes)
{
    fs::create_directories(path.parent_path());
    fuzz_write(path.string(), bytes.data(), bytes.size());
    std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
}

std::string cbt_input(const std::string &ops, const std::string &index)
{
    return std::string(1, char(ops.size())) + ops + index;
}

std::string isam_input(const std::string &ops, const std::string &db, const std::string &index)
{
    uint32_t n = uint32_t(db.size());
    std::string len{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return std::string(1, char(ops.size())) + ops + len + db + index;
}

// An index file of block size blksize holding nkeys keys, some of them equal.
std::string make_index(int blksize, int nkeys, int deletes)
{
    std::string name = "SEED.IDX";
    cbt_tree *t = cbcreate(name.c_str(), nullptr, blksize);
    if (!t)
        fuzz_fail("cbcreate failed");
    for (int i = 0; i < nkeys; i++) {
        std::string key = "K" + std::to_string((i * 37) % 101);
        cbinsert(t, key.data(), int(key.size()), i, 1);
    }
    for (int i = 0; i < deletes; i++) {
        std::string key = "K" + std::to_string((i * 37) % 101);
        cbdelete(t, key.data(), int(key.size()), i);
    }
    cbclose(t);
    return read_file(fuzz_dir() + "/" + name);
}

// Give up the record at address as a file with free space has it: its keys out
// of every defined index, its slot a free area (the record manager itself never
// removes records).
void remove_record(isam_db *db, int32_t address)
{
    isam_rec *rec = I_fetchrec(db->data_fd, address, db->nfields);
    if (!rec)
        fuzz_fail("cannot read a record back");
    int16_t len = rec->len;
    for (isam_index *index = db->indexes; index; index = index->link) {
        if (index->number == 0)
            continue;
        int keylen =
            I_mkkey(index, const_cast<const char **>(rec->values), I_db_key.buf, I_key_limit());
        if (keylen < 0 || cbdelete(index->tree, I_db_key.buf, keylen, address) != 1)
            fuzz_fail("cannot remove a record's key");
    }
    I_rlserec(rec);
    if (I_add_hole(db, address, len) != 1)
        fuzz_fail("cannot free a record's slot");
}

// The addresses of the first n records, in file order.
std::vector<int32_t> addresses(isam_db *db, int n)
{
    std::vector<int32_t> out;
    isam_index *physical = ihandle(db, iphysical);
    if (ifindhead(db, physical) != 1)
        return out;
    do
        out.push_back(physical->cur_rec);
    while (int(out.size()) < n && ifindnext(db, physical) == 1);
    return out;
}

// A database of three fields with one index over two of them and nrecs records;
// the records whose numbers are in holes are then given up again.
void make_db(int blksize, int nrecs, const std::vector<int> &holes, std::string &db_bytes,
             std::string &idx_bytes)
{
    char name[] = "SEED";
    const char *fields[] = {"NAME", "SIZE", "DIR", nullptr};
    isam_db *db = icreate_db(name, int16_t(blksize), fields);
    if (!db)
        fuzz_fail("icreate_db failed");
    const char *key[] = {"NAME", "DIR", nullptr};
    imkindex(db, "BYNAME", key);
    for (int i = 0; i < nrecs; i++) {
        std::string n = "F" + std::to_string(i % 7) + ".TXT", s = std::to_string(i * 100),
                    d = "\\D" + std::to_string(i % 3);
        const char *values[] = {n.c_str(), s.c_str(), i % 4 ? d.c_str() : nullptr};
        iaddrec(db, nullptr, values);
    }
    std::vector<int32_t> where = addresses(db, nrecs);
    for (int h : holes)
        remove_record(db, where.at(size_t(h)));
    iclose_db(db);
    db_bytes = read_file(fuzz_dir() + "/SEED.DB");
    idx_bytes = read_file(fuzz_dir() + "/SEED.IDX");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER [FILE.IDX | FILE.DB]...\n", argv[0]);
        return 2;
    }
    fs::path out = argv[1];
    if (dos_machine_single(fuzz_dir()) != 1)
        fuzz_fail("cannot install the machine");
    if (cbinit(8, 1024) != 1)
        fuzz_fail("cbinit failed");
    const struct {
        int blksize, nkeys, deletes;
    } trees[] = {{40, 0, 0}, {40, 30, 5}, {64, 60, 20}, {512, 20, 0}};
    for (const auto &t : trees) {
        std::string idx = make_index(t.blksize, t.nkeys, t.deletes);
        std::string base = "engine-" + std::to_string(t.blksize) + "-" + std::to_string(t.nkeys);
        write_seed(out / "cbt" / (base + ".in"), cbt_input(cbt_ops, idx));
    }
    cbexit();
    const struct {
        const char *name;
        int blksize, nrecs;
        std::vector<int> holes;
    } dbs[] = {{"engine-0", 512, 0, {}},
               {"engine-12", 64, 12, {}},
               {"engine-holes", 64, 12, {2, 3, 7, 11}}};
    for (const auto &d : dbs) {
        std::string db, idx;
        make_db(d.blksize, d.nrecs, d.holes, db, idx);
        write_seed(out / "isam" / (std::string(d.name) + ".in"), isam_input(isam_ops, db, idx));
    }
    isamexit();
    for (int i = 2; i < argc; i++) {
        fs::path p = argv[i];
        std::string ext = p.extension().string();
        std::string base = p.parent_path().filename().string() + "-" + p.stem().string();
        if (ext == ".IDX") {
            write_seed(out / "cbt" / (base + ".in"), cbt_input(cbt_ops, read_file(p)));
        } else if (ext == ".DB") {
            fs::path idx = p;
            idx.replace_extension(".IDX");
            write_seed(out / "isam" / (base + ".in"),
                       isam_input(isam_ops, read_file(p), read_file(idx)));
        }
    }
    return 0;
}
