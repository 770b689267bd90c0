// Fuzz target: a damaged index file opened, walked and changed through the B+tree
// library with two handles.
//
// Input: one byte N, N bytes of operations, then the index file itself. The
// operations run one after another on the two handles (bit 7 of each picks the
// handle): walks both ways, finds, inserts, deletes (one key or a run of them),
// modifications, flushes, closing and reopening a handle, and a failure of the
// host armed for one of the next calls. A file the checker finds sound when it is
// opened must still be sound after the operations.
#include "cbt/cbcheck.h"
#include "cbt/cbt.h"
#include "dos/file.h"
#include "dos/machine.h"
#include "fuzz/fuzz.h"

#include <string>

namespace {

constexpr int WALK_MAX = 64; // steps of one walk
constexpr int KEY_MAX = 400; // room for the longest key an operation makes
const char INDEX_NAME[] = "FUZZ.IDX";

std::string index_path() { return fuzz_dir() + "/" + INDEX_NAME; }

void setup() { fuzz_once(fuzz_single_machine); }

// A key: mostly a few bytes of the operations (so that keys meet the file's
// keys), now and then one too long for a small block.
std::string make_key(fuzz_reader &ops)
{
    uint8_t k = ops.byte();
    if (k & 0x80)
        return std::string(size_t(k & 0x7f) * 3, char('A' + k % 26));
    return ops.bytes(k % 12);
}

struct session {
    cbt_tree *tree[2] = {nullptr, nullptr};
    bool sound_at_open = false;
    bool failed_write = false; // a write failed: the file may be left half changed
};

// Make one of the next few reads, writes, opens or closes of the host fail.
void arm_fault(session &s, fuzz_reader &ops)
{
    static const dos_fault_op kinds[] = {FAULT_READ, FAULT_WRITE, FAULT_OPEN, FAULT_CLOSE};
    uint8_t b = ops.byte();
    dos_fault_arm(kinds[b % 4], b / 4 % 8 + 1);
    s.failed_write = true; // the file may be left half changed: no soundness check
}

void walk(cbt_tree *t, bool forward)
{
    int32_t item;
    // Forward from the first key (found by the empty probe), back from the end.
    int r = forward ? cbfind(t, "", 0, &item) : cbtail(t, &item);
    if (r < 0)
        return;
    for (int n = 0; n < WALK_MAX; n++) {
        int s = forward ? cbnext(t, &item) : cbprev(t, &item);
        if (s != 1)
            break;
        int len = -1;
        if (cbkeylen(t, &len) == 1 && (len < 0 || len > 32767))
            fuzz_fail("a key length out of range", std::to_string(len));
    }
}

// The key and item under the cursor; false when it is on none.
bool current(cbt_tree *t, std::string &key, int32_t &item)
{
    int len = 0;
    if (cbcurr(t, &item) != 1 || cbkeylen(t, &len) != 1 || len < 0 || len > KEY_MAX)
        return false;
    char buf[KEY_MAX + 1];
    if (cbkey(t, buf, sizeof buf) != 1)
        return false;
    key.assign(buf, size_t(len));
    return true;
}

void note_write(session &s, int result)
{
    if (result == -1 && (cberrcode == CBE_WRITE || cberrcode == CBE_FLUSH ||
                         cberrcode == CBE_NOBUF || cberrcode == CBE_RELEASE))
        s.failed_write = true;
}

// Delete up to n keys from the cursor on (from the first key when it is on
// none), enough to empty leaves and make neighbours join.
void delete_run(session &s, cbt_tree *t, int n)
{
    std::string key;
    int32_t item = 0;
    for (int i = 0; i < n; i++) {
        if (!current(t, key, item) && (cbfind(t, "", 0, &item) < 0 || !current(t, key, item)))
            return;
        int r = cbdelete(t, key.data(), int(key.size()), item);
        note_write(s, r);
        if (r != 1)
            return;
    }
}

void run_op(session &s, fuzz_reader &ops)
{
    uint8_t op = ops.byte();
    cbt_tree *&t = s.tree[op >> 7];
    if (!t) {
        t = cbopen(INDEX_NAME, nullptr);
        return;
    }
    int32_t item = 0;
    std::string key, key2;
    switch (op % 16) {
    case 0:
        walk(t, true);
        break;
    case 1:
        walk(t, false);
        break;
    case 2:
        cbnext(t, &item);
        break;
    case 3:
        cbprev(t, &item);
        break;
    case 4:
        key = make_key(ops);
        cbfind(t, key.data(), int(key.size()), &item);
        break;
    case 5:
        key = make_key(ops);
        item = int32_t(ops.u16());
        cbfinditem(t, key.data(), int(key.size()), &item);
        break;
    case 6:
        key = make_key(ops);
        note_write(s, cbinsert(t, key.data(), int(key.size()), int32_t(ops.u16()), ops.byte() & 1));
        break;
    case 7:
        key = make_key(ops);
        note_write(s, cbdelete(t, key.data(), int(key.size()), int32_t(ops.u16())));
        break;
    case 8:
        if (current(t, key, item))
            note_write(s, cbdelete(t, key.data(), int(key.size()), item));
        break;
    case 9:
        if (current(t, key, item)) {
            key2 = make_key(ops);
            note_write(s, cbmodify(t, key.data(), int(key.size()), item, key2.data(),
                                   int(key2.size()), int32_t(ops.u16()), ops.byte() & 1));
        }
        break;
    case 10:
        note_write(s, cbflush(t));
        break;
    case 11:
        note_write(s, cbclose(t));
        t = cbopen(INDEX_NAME, nullptr);
        break;
    case 12: {
        // Insert a run of keys, enough to split leaves of a small block.
        uint8_t n = ops.byte() % 24;
        for (int i = 0; i < n; i++) {
            std::string k = "K" + std::to_string(op * 31 + i * 7);
            note_write(s, cbinsert(t, k.data(), int(k.size()), i, 1));
        }
        break;
    }
    case 13: {
        char buf[8];
        cbkey(t, buf, int(ops.byte() % sizeof buf));
        break;
    }
    case 14:
        delete_run(s, t, ops.byte());
        break;
    case 15:
        arm_fault(s, ops);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size == 0)
        return 0;
    size_t nops = data[0];
    if (nops > size - 1)
        nops = size - 1;
    fuzz_write(index_path(), data + 1 + nops, size - 1 - nops);
    if (cbinit(8, 1024) != 1)
        fuzz_fail("cbinit failed");
    session s;
    s.tree[0] = cbopen(INDEX_NAME, nullptr);
    if (s.tree[0]) {
        s.sound_at_open = cbt_check(s.tree[0]).ok();
        s.tree[1] = cbopen(INDEX_NAME, nullptr);
        fuzz_reader ops{data + 1, nops};
        while (!ops.done())
            run_op(s, ops);
        if (s.sound_at_open && !s.failed_write) {
            cbt_tree *t = s.tree[0] ? s.tree[0] : s.tree[1];
            if (t) {
                cbt_check_result after = cbt_check(t);
                if (!after.ok())
                    fuzz_fail("a sound index file was damaged by the operations", after.error);
            }
        }
    }
    cbexit();
    dos_fault_clear();
    return 0;
}
