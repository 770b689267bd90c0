// Library set-up, index files, control records and handles: cbinit and the pool
// figures, the bytes of a new file, opening and its refusals of damaged or
// foreign files, handles sharing a control record, flush and close with their
// failures, cbexit, block allocation and the one-field accessors.
#include "cbt/tests/fixture.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// These tests take the library's base layer from pool set-up to block allocation, mostly by
// comparing what a call returns with three other witnesses: the error codes it leaves, the lists
// and records in memory, and the bytes of the host file read through disk(). A pool must exist
// before a file can be created or opened, so each test starts with cbinit or with fresh, which
// hands back a tree ready for use. Failures are provoked by arming the nth open, read, write or
// close to fail, so the expected codes depend on the exact order of host calls inside the library.
// After a failure the tests look at B_valid_trees, blkfile_list and B_ctlfind to see that nothing
// half made stays behind.
class Base : public CbtTest {};

// The bytes of block 0 of a file with the given fields, parity made.
std::string control_block(int blksize, const std::vector<int32_t> &fields = {0, 0, 0, 0, 0},
                          int height = 0)
{
    std::string b(blksize, '\0');
    // Words are stored low byte first, so a block size of 512 becomes the bytes 0 and 2.
    auto put16 = [&](int off, int v) { b[off] = (char)v, b[off + 1] = (char)(v >> 8); };
    auto put32 = [&](int off, int32_t v) {
        for (int i = 0; i < 4; i++)
            b[off + i] = (char)((uint32_t)v >> (8 * i));
    };
    put16(0, blksize);
    // The five fields lie at offsets 2, 6, 10, 14 and 18, in the order root, last block, first
    // leaf, last leaf, head of the free chain; callers must pass them in that order.
    for (int i = 0; i < 5; i++)
        put32(2 + 4 * i, fields[i]);
    put16(22, height);
    // Parity is the xor of the twelve words at offsets 0 to 22 and goes into the word at 24, so
    // the xor of all thirteen is zero. With only a block size of 64 set, the parity word is 64 as
    // well.
    int parity = 0;
    for (int w = 0; w < 12; w++)
        parity ^= le16(b, 2 * w) & 0xffff;
    put16(24, parity);
    return b;
}

TEST_F(Base, CbinitAppliesDefaultsAndFloorsAndRefusesASecondCall)
{
    // A count of 0 takes the default of 5, while other counts below 4 are raised to 4. A size
    // under 26 is not raised to 26 but replaced by 512: 25 gives 512 and 26 stays 26.
    struct Case {
        int count, size, want_count, want_size;
    };
    for (Case c : {Case{0, 0, 5, 512}, Case{2, 20, 4, 512}, Case{7, 1024, 7, 1024},
                   Case{-3, 25, 4, 512}, Case{4, 26, 4, 26}}) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
        // From the second pass on, these zeros also show that the cbexit ending the pass before
        // put the figures back.
        EXPECT_EQ(cbbufsize(), 0);
        EXPECT_EQ(cbbufcnt(), 0);
        ASSERT_EQ(cbinit(c.count, c.size), 1);
        EXPECT_EQ(cbfcncode, CBF_INIT);
        EXPECT_EQ(cbbufcnt(), c.want_count);
        EXPECT_EQ(cbbufsize(), c.want_size);
        EXPECT_EQ(B_cbtpool->blksize, c.want_size);
        // The pool pointer is kept to prove that the refused second call neither replaced the pool
        // nor changed its sizes.
        buf_pool *pool = B_cbtpool;
        EXPECT_EQ(cbinit(9, 2048), -1);
        EXPECT_EQ(cberrcode, CBE_INITED);
        EXPECT_EQ(cbconcode, CBC_BUFS);
        EXPECT_EQ(B_cbtpool, pool);
        EXPECT_EQ(cbbufsize(), c.want_size);
        ASSERT_EQ(cbexit(), 1);
    }
    EXPECT_EQ(cbinit(5, 40000), -1); // offsets in a block are 16-bit
    EXPECT_EQ(cberrcode, CBE_NOMEM);
    EXPECT_EQ(B_cbtpool, nullptr);
}

TEST_F(Base, BuffersAreAddedAndRemovedButNeverBelowFour)
{
    // Both calls answer with the number of buffers added or removed, so a failure shows as 0 and
    // not -1; only the codes tell it from a request that found nothing to remove.
    EXPECT_EQ(cbaddbufs(3), 0);
    EXPECT_EQ(cberrcode, CBE_NOINIT);
    EXPECT_EQ(cbconcode, CBC_BUFS);
    EXPECT_EQ(cbfcncode, CBF_ADDBUFS);
    EXPECT_EQ(cbrmbufs(3), 0);
    EXPECT_EQ(cbfcncode, CBF_RMBUFS);
    EXPECT_EQ(cberrcode, CBE_NOINIT);

    ASSERT_EQ(cbinit(5, 512), 1);
    // Three are asked for but only one can go, since 5 - 1 reaches the floor of 4. In the same way
    // the request for 100 further down removes 10 - 4 = 6.
    EXPECT_EQ(cbrmbufs(3), 1);
    EXPECT_EQ(cbbufcnt(), 4);
    EXPECT_EQ(cbrmbufs(1), 0);
    EXPECT_EQ(cbaddbufs(6), 6);
    EXPECT_EQ(cbbufcnt(), 10);
    // The list is counted by hand so that the reported figure is checked against the buffers
    // really linked into the pool.
    int buffers = 0;
    for (blk_buf *b = B_cbtpool->head; b; b = b->next)
        buffers++;
    EXPECT_EQ(buffers, 10);
    EXPECT_EQ(cbrmbufs(100), 6);
    EXPECT_EQ(cbbufcnt(), 4);
}

TEST_F(Base, ANewFileHoldsExactlyItsControlBlock)
{
    // Asking for 0 takes the pool's buffer size, and sizes below 33, negative ones too, become 33.
    // All cases use one file name, so a 33-byte file after the 512-byte one also shows that
    // creating replaces the old contents.
    struct Case {
        int asked, blksize;
    };
    ASSERT_EQ(cbinit(5, 512), 1);
    for (Case c : {Case{0, 512}, Case{10, 33}, Case{-7, 33}, Case{33, 33}, Case{100, 100}}) {
        SCOPED_TRACE(c.asked);
        cbt_tree *tree = cbcreate("NEW.IDX", nullptr, c.asked);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(cbfcncode, CBF_CREATE);
        EXPECT_EQ(tree->compare, cbkeycmp);
        EXPECT_EQ(tree->status, -2);
        EXPECT_EQ(tree->block, -1);
        EXPECT_EQ(tree->index, -1);
        EXPECT_EQ(tree->ctl->opens, 1);
        EXPECT_STREQ(tree->ctl->name, "NEW.IDX");
        // Block 0 reaches the disk at once, before any flush.
        std::string bytes = disk("NEW.IDX");
        std::string want(c.blksize, '\0');
        want[0] = want[24] = (char)c.blksize; // parity: the xor of one non-zero word
        want[1] = want[25] = (char)(c.blksize >> 8);
        EXPECT_EQ(bytes, want);
        ASSERT_EQ(cbclose(tree), 1);
        // Closing a tree that never got a key writes the same control block again, so the file
        // must not change by a byte.
        EXPECT_EQ(disk("NEW.IDX"), want);
    }
}

TEST_F(Base, CreateRefusesBlockSizesBeyondThePoolAndAnUninitialisedLibrary)
{
    // Without a pool there is no buffer size to take as the default, so even a request for 0 fails
    // on the block size.
    EXPECT_EQ(cbcreate("A.IDX", nullptr, 0), nullptr);
    EXPECT_EQ(cberrcode, CBE_BLKSIZE);
    EXPECT_EQ(cbconcode, CBC_CTLMAKE);
    ASSERT_EQ(cbinit(5, 512), 1);
    // 513 is one byte more than a buffer holds. The checks below show that the refusal leaves
    // neither a host file nor a handle.
    EXPECT_EQ(cbcreate("A.IDX", nullptr, 513), nullptr);
    EXPECT_EQ(cberrcode, CBE_BLKSIZE);
    EXPECT_EQ(cbconcode, CBC_CTLMAKE);
    EXPECT_FALSE(std::ifstream(dir.file("A.IDX")).good());
    EXPECT_EQ(B_valid_trees, nullptr);
}

TEST_F(Base, CreateFailuresLeaveNoHandleBehind)
{
    struct Case {
        const char *what;
        dos_fault_op op;
        int nth, err, step;
    };
    ASSERT_EQ(cbinit(5, 512), 1);
    // The cases follow the host calls of one creation in order: the file is made, its first word
    // written and the file closed, then it is opened again through the pool and the whole control
    // block written. That is why the second open and the second write belong to later steps with
    // other codes. A change to that sequence means changing the nth values here.
    for (Case c : {Case{"create", FAULT_OPEN, 1, CBE_CREATE, CBC_CREATE},
                   Case{"first word", FAULT_WRITE, 1, CBE_WRITE, CBC_CREATE},
                   Case{"close", FAULT_CLOSE, 1, CBE_CREATE, CBC_CREATE},
                   Case{"open through the pool", FAULT_OPEN, 2, CBE_OPEN, CBC_OPEN},
                   Case{"control block", FAULT_WRITE, 2, CBE_WRITE, CBC_CTLMAKE}}) {
        SCOPED_TRACE(c.what);
        dos_fault_arm(c.op, c.nth);
        EXPECT_EQ(cbcreate("F.IDX", nullptr, 64), nullptr);
        // Cleared before anything else runs, so that a fault still armed cannot strike in the next
        // case.
        dos_fault_clear();
        EXPECT_EQ(cberrcode, c.err);
        EXPECT_EQ(cbconcode, c.step);
        EXPECT_EQ(B_valid_trees, nullptr);
        EXPECT_EQ(B_ctlfind("F.IDX"), nullptr);
        EXPECT_EQ(blkfile_list, nullptr);
    }
    // The same name can be created straight away, so none of the failed attempts left the file
    // marked as open.
    cbt_tree *tree = cbcreate("F.IDX", nullptr, 64);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(cbclose(tree), 1);
}

TEST_F(Base, CreateRefusesAFileThatHandlesHaveOpen)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(insert(tree, "kept", 1), 1);
    EXPECT_EQ(cbcreate("T.IDX", nullptr, 0), nullptr);
    EXPECT_EQ(cberrcode, CBE_CREATE);
    EXPECT_EQ(cbconcode, CBC_CREATE);
    // Creating would have emptied the file under the open handle; the key still being there shows
    // that the refusal came before any damage.
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{"kept", 1}}));
}

// One host file under other names (another case, a ".."): create refuses it, and
// open shares its control record instead of making a second one.
TEST_F(Base, AnOpenFileIsKnownUnderEveryName)
{
    ::mkdir(dir.file("SUB").c_str(), 0755);
    cbt_tree *tree = fresh(512, 5, 512, "\\SUB\\T.IDX");
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(insert(tree, "kept", 1), 1);
    for (const char *other : {"\\sub\\t.idx", "\\SUB\\..\\SUB\\T.IDX"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(cbcreate(other, nullptr, 0), nullptr);
        EXPECT_EQ(cberrcode, CBE_CREATE);
        cbt_tree *second = cbopen(other, nullptr);
        ASSERT_NE(second, nullptr);
        // One shared record matters because root, last block and free chain live in it: with two
        // records for one file, a change made through one handle would be unknown to the other,
        // and the later save would overwrite the earlier.
        EXPECT_EQ(second->ctl, tree->ctl);
        EXPECT_EQ(scan_forward(second), (std::vector<key_item>{{"kept", 1}}));
        ASSERT_EQ(cbclose(second), 1);
    }
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{"kept", 1}}));
    ASSERT_EQ(cbclose(tree), 1);
    tree = cbopen("\\SUB\\T.IDX", nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(cbt_check(tree, true).ok());
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{"kept", 1}}));
}

TEST_F(Base, OpenReadsTheControlRecordSavedAtClose)
{
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    // The keys alone take 10 * 4 + 30 * 5 = 190 bytes, more than two blocks of 64, so the tree
    // must split and the saved fields differ from those of an empty tree.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(insert(tree, "key" + std::to_string(i), i), 1);
    // A copy, not a pointer: closing the last handle frees the control record.
    cbt_ctl saved = *tree->ctl;
    ASSERT_EQ(cbclose(tree), 1);
    std::string block0 = disk("T.IDX").substr(0, 64);
    // The expected block is built by control_block from the saved fields, so the layout and the
    // parity on disk are checked without the library's own reading code.
    EXPECT_EQ(block0, control_block(64,
                                    {saved.root, saved.last_blk, saved.first_leaf, saved.last_leaf,
                                     saved.free_head},
                                    saved.height));
    tree = cbopen("T.IDX", nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(cbfcncode, CBF_OPEN);
    EXPECT_EQ(tree->ctl->root, saved.root);
    EXPECT_EQ(tree->ctl->last_blk, saved.last_blk);
    EXPECT_EQ(tree->ctl->height, saved.height);
    EXPECT_EQ(scan_forward(tree).size(), 40u);
    EXPECT_TRUE(cbt_check(tree, true).ok());
}

TEST_F(Base, OpenRefusesMissingShortForeignAndDamagedFiles)
{
    struct Case {
        const char *what;
        std::string bytes;
        int err, step;
    };
    std::string good = control_block(64);
    std::string wrong_root = control_block(64, {3, 2, 1, 1, 0}, 1); // root past last_blk
    // A root of 1 with height 0 contradicts itself although its parity is right. Such records are
    // reported with the parity code too, so CBE_PARITY covers impossible fields as well as a wrong
    // checksum.
    std::string no_height = control_block(64, {1, 1, 1, 1, 0}, 0);
    std::string too_small = control_block(32);
    // Setting the top bit turns the first word into 0x8040, which is -32704 as a signed 16-bit
    // number. The parity is now stale as well, but the first word is judged earlier, hence the
    // open step and not the load step in the codes.
    std::string negative = good;
    negative[1] = (char)0x80;
    // Opening goes in two stages, and the step code tells which one refused. CBC_OPEN covers the
    // first word alone: it must be readable, positive and no larger than a pool buffer.
    // CBC_CTLLOAD covers the whole block. The text case begins with '@' and a zero byte, a
    // plausible size of 64, so it passes the first stage and fails the second; its length is given
    // explicitly because of that zero byte.
    std::vector<Case> cases = {
        {"one byte", "\x40", CBE_OPEN, CBC_OPEN},
        {"first word 0", std::string(64, '\0'), CBE_OPEN, CBC_OPEN},
        {"first word negative", negative, CBE_OPEN, CBC_OPEN},
        {"first word above the pool's buffers", control_block(1024), CBE_BLKSIZE, CBC_OPEN},
        {"block size below 33", too_small, CBE_PARITY, CBC_CTLLOAD},
        {"shorter than one block", good.substr(0, 40), CBE_READ, CBC_CTLLOAD},
        {"text",
         std::string("@\0 is not an index file at all, only text, long enough for a block.", 64),
         CBE_PARITY, CBC_CTLLOAD},
        {"root outside the file", wrong_root, CBE_PARITY, CBC_CTLLOAD},
        {"root without height", no_height, CBE_PARITY, CBC_CTLLOAD},
    };
    ASSERT_EQ(cbinit(5, 512), 1);
    EXPECT_EQ(cbopen("NONE.IDX", nullptr), nullptr);
    EXPECT_EQ(cberrcode, CBE_OPEN);
    EXPECT_EQ(cbconcode, CBC_OPEN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_host("BAD.IDX", c.bytes);
        EXPECT_EQ(cbopen("BAD.IDX", nullptr), nullptr);
        EXPECT_EQ(cberrcode, c.err);
        EXPECT_EQ(cbconcode, c.step);
        EXPECT_EQ(B_valid_trees, nullptr);
        EXPECT_EQ(B_ctlfind("BAD.IDX"), nullptr);
        EXPECT_EQ(blkfile_list, nullptr);
    }
    // A sound record written by the same helper opens, so the refusals above come from the damage
    // and not from the helper's layout.
    write_host("GOOD.IDX", good);
    cbt_tree *tree = cbopen("GOOD.IDX", nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(cbclose(tree), 1);
}

TEST_F(Base, AnyChangedByteOfTheControlRecordFailsTheNextFirstOpen)
{
    ASSERT_EQ(cbinit(5, 512), 1);
    cbt_tree *tree = cbcreate("T.IDX", nullptr, 64);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(insert(tree, "a key", 7), 1);
    ASSERT_EQ(cbclose(tree), 1);
    const std::string good = disk("T.IDX");
    // Offsets 2 to 25 are the five fields, the height and the parity word itself. Bytes 0 and 1
    // are left out because the block size is judged before the parity and would give other codes.
    for (int off = 2; off < 26; off++) {
        SCOPED_TRACE(off);
        std::string bad = good;
        // One flipped bit changes exactly one bit of the xor over the thirteen words, so the
        // parity can never come out right by chance.
        bad[off] ^= 0x10;
        write_host("T.IDX", bad);
        EXPECT_EQ(cbopen("T.IDX", nullptr), nullptr);
        EXPECT_EQ(cberrcode, CBE_PARITY);
        EXPECT_EQ(cbconcode, CBC_CTLLOAD);
        EXPECT_EQ(B_valid_trees, nullptr);
    }
    write_host("T.IDX", good);
    tree = cbopen("T.IDX", nullptr);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{"a key", 7}}));
}

TEST_F(Base, HandlesOnOneFileShareItsControlRecord)
{
    cbt_tree *first = fresh();
    ASSERT_NE(first, nullptr);
    // Closed and opened again so that both handles compared below come from cbopen.
    ASSERT_EQ(cbclose(first), 1);
    cbt_tree *a = cbopen("T.IDX", nullptr);
    ASSERT_NE(a, nullptr);
    long opens = dos_call_count(FAULT_OPEN), reads = dos_call_count(FAULT_READ);
    cbt_tree *b = cbopen("T.IDX", nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(dos_call_count(FAULT_OPEN), opens); // the second open reads nothing
    EXPECT_EQ(dos_call_count(FAULT_READ), reads);
    EXPECT_EQ(a->ctl, b->ctl);
    EXPECT_EQ(a->ctl->opens, 2);
    EXPECT_EQ(B_valid_trees, b); // newest first
    EXPECT_EQ(b->next, a);

    ASSERT_EQ(insert(b, "shared", 3), 1);
    long writes = dos_call_count(FAULT_WRITE);
    ASSERT_EQ(cbclose(b), 1); // flushes the file though a stays open
    EXPECT_GT(dos_call_count(FAULT_WRITE), writes);
    EXPECT_NE(blkfile_list, nullptr);
    EXPECT_EQ(a->ctl->opens, 1);
    EXPECT_EQ(scan_forward(a), (std::vector<key_item>{{"shared", 3}}));
    // The last close takes the open count to zero, and only then do the block file and the control
    // record go.
    ASSERT_EQ(cbclose(a), 1);
    EXPECT_EQ(blkfile_list, nullptr);
    EXPECT_EQ(B_ctlfind("T.IDX"), nullptr);
}

TEST_F(Base, HandlesThatAreNotMembersAreRefused)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    // A copy with the same contents as the real handle is still refused: what counts is whether
    // this very address is on the list of handles, not what its fields say.
    cbt_tree stray = *tree;
    int32_t item;
    int len;
    char buf[4];
    struct Call {
        const char *what;
        int result;
    };
    for (cbt_tree *bad : {&stray, (cbt_tree *)nullptr}) {
        // All the calls run while the list is being built, in the order written, so the loop only
        // inspects stored results. The codes checked after it are therefore those of the last
        // call, cbkeylen.
        for (Call c : {Call{"cbflush", cbflush(bad)}, Call{"cbclose", cbclose(bad)},
                       Call{"cbinsert", cbinsert(bad, "k", 1, 1, 1)},
                       Call{"cbfind", cbfind(bad, "k", 1, &item)},
                       Call{"cbfinditem", cbfinditem(bad, "k", 1, &item)},
                       Call{"cbnext", cbnext(bad, &item)}, Call{"cbprev", cbprev(bad, &item)},
                       Call{"cbtail", cbtail(bad, &item)}, Call{"cbcurr", cbcurr(bad, &item)},
                       Call{"cbkey", cbkey(bad, buf, 4)}, Call{"cbkeylen", cbkeylen(bad, &len)}}) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.result, -1);
        }
        EXPECT_EQ(cberrcode, CBE_BADTREE);
        EXPECT_EQ(cbconcode, CBC_VALID);
    }
    EXPECT_EQ(B_treefree(&stray), -1);
    EXPECT_EQ(cberrcode, CBE_BADTREE);
    EXPECT_EQ(cbconcode, CBC_TREEFREE);

    cbt_ctl stray_ctl = *tree->ctl;
    // This check answers 0 for a stranger, unlike the calls around it, which answer -1.
    EXPECT_EQ(B_is_ctl_valid(&stray_ctl), 0);
    EXPECT_EQ(cberrcode, CBE_BADCTL);
    EXPECT_EQ(cbconcode, CBC_VALID);
    EXPECT_EQ(B_ctlfree(&stray_ctl), -1);
    cbt_ctl *real = tree->ctl;
    tree->ctl = &stray_ctl; // a handle whose control record is not a member
    EXPECT_EQ(cbflush(tree), -1);
    EXPECT_EQ(cberrcode, CBE_BADCTL);
    EXPECT_EQ(B_ctlload(&stray_ctl), -1);
    EXPECT_EQ(cbconcode, CBC_CTLLOAD);
    EXPECT_EQ(B_ctlsave(&stray_ctl), -1);
    EXPECT_EQ(cbconcode, CBC_CTLSAVE);
    // The real record has to be back in place before closing, or the close would be refused like
    // the flush above and the handle would stay open.
    tree->ctl = real;
    EXPECT_EQ(cbclose(tree), 1);
}

TEST_F(Base, FlushFailuresKeepTheHandleOpenForAnotherTry)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(insert(tree, "dirty", 1), 1); // a changed leaf waits in the pool
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(cbflush(tree), -1);
    EXPECT_EQ(cbfcncode, CBF_FLUSH);
    EXPECT_EQ(cberrcode, CBE_FLUSH);
    EXPECT_EQ(cbconcode, CBC_FLUSH);

    dos_fault_arm(FAULT_WRITE, 2); // the leaf is written, block 0 is not
    EXPECT_EQ(cbflush(tree), -1);
    EXPECT_EQ(cberrcode, CBE_WRITE);
    EXPECT_EQ(cbconcode, CBC_CTLSAVE);

    // The second flush got the leaf onto the disk before it failed, so a new change is needed to
    // give the pool something to write. Only then does the first write of the close belong to the
    // pool and fail with CBE_FLUSH.
    ASSERT_EQ(insert(tree, "dirtier", 2), 1);
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(cbclose(tree), -1);
    EXPECT_EQ(cbfcncode, CBF_CLOSE);
    EXPECT_EQ(cberrcode, CBE_FLUSH);
    EXPECT_EQ(B_is_tree_valid(tree), 1);
    // This -1 means something else than the one before: the handle is already freed and must not
    // be used again, whereas after a failed flush it stays valid and the close can be repeated.
    dos_fault_arm(FAULT_CLOSE, 1);
    EXPECT_EQ(cbclose(tree), -1); // flushed and freed, but the file closed badly
    EXPECT_EQ(cberrcode, CBE_CLOSE);
    EXPECT_EQ(cbconcode, CBC_CLOSEBLKS);
    EXPECT_EQ(B_valid_trees, nullptr);
    EXPECT_EQ(blkfile_list, nullptr);
    EXPECT_TRUE(cbt_check_file("T.IDX", true).ok());
}

TEST_F(Base, CbexitClosesEveryHandleAndFreesThePool)
{
    EXPECT_EQ(cbexit(), -1);
    EXPECT_EQ(cberrcode, CBE_NOINIT);
    EXPECT_EQ(cbconcode, CBC_EXIT);
    cbt_tree *a = fresh(512, 5, 512, "A.IDX");
    ASSERT_NE(a, nullptr);
    // The pointer to this second handle is dropped at once, so cbexit can reach it only through
    // the library's own list.
    ASSERT_NE(cbopen("A.IDX", nullptr), nullptr);
    cbt_tree *b = cbcreate("B.IDX", nullptr, 64);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(insert(a, "in a", 1), 1);
    ASSERT_EQ(insert(b, "in b", 2), 1);
    EXPECT_EQ(cbexit(), 1);
    EXPECT_EQ(cbfcncode, CBF_EXIT);
    EXPECT_EQ(B_valid_trees, nullptr);
    EXPECT_EQ(blkfile_list, nullptr);
    EXPECT_EQ(B_cbtpool, nullptr);
    EXPECT_EQ(cbbufsize(), 0);
    EXPECT_EQ(cbbufcnt(), 0);
    ASSERT_EQ(cbinit(5, 512), 1);
    a = cbopen("A.IDX", nullptr);
    b = cbopen("B.IDX", nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(scan_forward(a), (std::vector<key_item>{{"in a", 1}}));
    EXPECT_EQ(scan_forward(b), (std::vector<key_item>{{"in b", 2}}));
}

TEST_F(Base, CbexitEndsPastAHandleWhoseCloseKeepsFailing)
{
    cbt_tree *a = fresh(512, 5, 512, "A.IDX");
    ASSERT_NE(a, nullptr);
    cbt_tree *b = cbcreate("B.IDX", nullptr, 512);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(insert(a, "lost", 1), 1);
    ASSERT_EQ(insert(b, "lost too", 1), 1);
    dos_fault_arm(FAULT_WRITE, 1); // b's flush fails once; a later flush works
    // The failure is reported but does not stop the shutdown: both handles, both files and the
    // pool are gone afterwards, so unsaved changes of a tree can be lost here.
    EXPECT_EQ(cbexit(), -1);
    EXPECT_EQ(cberrcode, CBE_FLUSH);
    EXPECT_EQ(cbconcode, CBC_FLUSH);
    EXPECT_EQ(B_valid_trees, nullptr);
    EXPECT_EQ(blkfile_list, nullptr);
    EXPECT_EQ(B_cbtpool, nullptr);
    EXPECT_EQ(cbbufsize(), 0);
}

TEST_F(Base, BlocksComeFromTheEndOfTheFileOrTheFreeChain)
{
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    cbt_ctl *ctl = tree->ctl;
    // With the free chain empty, each call lengthens the file by one block. Block 0 is the control
    // block, so numbering starts at 1 and the file has want + 1 blocks: 256 bytes after block 3.
    for (int32_t want = 1; want <= 3; want++) {
        int32_t blkno = 0;
        cbt_node *node = B_get_empty_block(tree, &blkno);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(blkno, want);
        EXPECT_EQ(ctl->last_blk, want);
        EXPECT_EQ(std::vector<uint8_t>(node, node + 64), std::vector<uint8_t>(64, 0));
        EXPECT_EQ(disk("T.IDX").size(), 64u * (want + 1)); // written through at once
        // The new block comes back zeroed and held by the caller, who must fill it and put it.
        // Making it a leaf gives block 1 a low path other than FREE_MARK, which the last step of
        // this test relies on.
        B_init_leaf(node, 0, 0, 64);
        ASSERT_EQ(put_blk(ctl->file, node, 0), 1);
    }
    // Release blocks 2 and then 3 onto the chain as deletion does.
    for (int32_t blkno : {2, 3}) {
        // Free blocks are chained through their left links, the newest at the head. After both
        // passes the chain runs 3, 2, 0, where 0 ends it.
        auto *node = static_cast<cbt_node *>(get_blk(ctl->file, blkno));
        nd_set_low_path(node, FREE_MARK);
        nd_set_left(node, ctl->free_head);
        ctl->free_head = blkno;
        ASSERT_EQ(put_blk(ctl->file, node, 0), 1);
    }
    int32_t blkno = 0;
    cbt_node *node = B_get_empty_block(tree, &blkno);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(blkno, 3); // the last released is the first reused
    EXPECT_EQ(ctl->free_head, 2);
    EXPECT_EQ(ctl->last_blk, 3);
    // A reused block is cleared like a new one, so neither the mark nor the chain link can be
    // taken for node contents.
    EXPECT_EQ(std::vector<uint8_t>(node, node + 64), std::vector<uint8_t>(64, 0));
    ASSERT_EQ(put_blk(ctl->file, node, 0), 1);

    ctl->free_head = 1; // a chain that leads into a block still in use
    EXPECT_EQ(B_get_empty_block(tree, &blkno), nullptr);
    EXPECT_EQ(cberrcode, CBE_DAMAGED);
    EXPECT_EQ(cbconcode, CBC_GETBLOCK);
    // The refusal leaves the head as it was; the block in use was not handed out a second time.
    EXPECT_EQ(ctl->free_head, 1);
}

TEST_F(Base, BlockAllocationFailuresLeaveTheirCodes)
{
    cbt_tree *tree = fresh(64, 4);
    ASSERT_NE(tree, nullptr);
    int32_t blkno;
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(B_get_empty_block(tree, &blkno), nullptr);
    EXPECT_EQ(cberrcode, CBE_WRITE);
    EXPECT_EQ(cbconcode, CBC_GETBLOCK);
    dos_fault_clear();

    // The failed attempt was not counted, so these become blocks 1 to 3. With block 0 that makes
    // four blocks, just enough to occupy each of the four buffers.
    for (int i = 0; i < 3; i++) {
        cbt_node *node = B_get_empty_block(tree, &blkno);
        ASSERT_NE(node, nullptr);
        put_blk(tree->ctl->file, node, 0);
    }
    std::vector<void *> held; // every buffer held: no room for a new block
    for (int32_t b = 0; b < 4; b++)
        held.push_back(get_blk(tree->ctl->file, b));
    EXPECT_EQ(B_get_empty_block(tree, &blkno), nullptr);
    EXPECT_EQ(cberrcode, CBE_NOBUF);
    EXPECT_EQ(cbconcode, CBC_GETBLOCK);
    // Every get needs its release, or the buffers would stay in use. The null test covers a get
    // that failed.
    for (void *p : held)
        if (p)
            rlse_blk(tree->ctl->file, p);
}

// A new block whose write fails (a full disk) is not counted: the file stays as
// long as the control record says, the next new block takes its number, and the
// file opens again whole.
TEST_F(Base, ANewBlockThatCouldNotBeWrittenIsNotCounted)
{
    cbt_tree *tree = fresh(64, 4);
    ASSERT_NE(tree, nullptr);
    cbt_ctl *ctl = tree->ctl;
    // This is 0 in a new tree, so the file must stay at 64 bytes after the failed write and reach
    // 128 after the one that works.
    const int32_t last = ctl->last_blk;
    int32_t blkno = 0;
    dos_fault_arm(FAULT_WRITE, 1);
    EXPECT_EQ(B_get_empty_block(tree, &blkno), nullptr);
    dos_fault_clear();
    EXPECT_EQ(ctl->last_blk, last);
    EXPECT_EQ(filelen(ctl->file->fh), (last + 1) * 64);

    cbt_node *node = B_get_empty_block(tree, &blkno);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(blkno, last + 1);
    EXPECT_EQ(filelen(ctl->file->fh), (last + 2) * 64);
    nd_set_low_path(node, FREE_MARK); // released, so that the empty tree holds it
    nd_set_left(node, ctl->free_head);
    ctl->free_head = blkno;
    ASSERT_EQ(put_blk(ctl->file, node, 0), 1);
    ASSERT_EQ(cbclose(tree), 1);
    const cbt_check_result r = cbt_check_file("T.IDX");
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.free_blocks, 1);
}

// A new block written to the file when the pool has no buffer to give for it is
// a free block, on the free chain, and the next allocation takes it.
TEST_F(Base, ANewBlockWithoutABufferGoesOnTheFreeChain)
{
    cbt_tree *tree = fresh(64, 4);
    ASSERT_NE(tree, nullptr);
    cbt_ctl *ctl = tree->ctl;
    int32_t blkno = 0;
    std::vector<cbt_node *> made; // three blocks, then released as deletion does
    for (int i = 0; i < 3; i++) {
        // The three nodes stay held until the loop below puts them, so their pointers remain valid
        // while three of the four buffers are in use.
        made.push_back(B_get_empty_block(tree, &blkno));
        ASSERT_NE(made.back(), nullptr);
    }
    for (int32_t i = 0; i < 3; i++) {
        nd_set_low_path(made[size_t(i)], FREE_MARK);
        nd_set_left(made[size_t(i)], ctl->free_head);
        // Entry i holds block i + 1, so the chain ends up as 3, 2, 1, 0.
        ctl->free_head = i + 1;
        ASSERT_EQ(put_blk(ctl->file, made[size_t(i)], 0), 1);
    }
    std::vector<void *> held; // every buffer held
    for (int32_t b = 0; b < 4; b++) {
        held.push_back(get_blk(ctl->file, b));
        ASSERT_NE(held.back(), nullptr);
    }
    const int32_t free_head = ctl->free_head;
    ctl->free_head = 0; // as if the three were in use: a new block is needed
    EXPECT_EQ(B_get_empty_block(tree, &blkno), nullptr);
    EXPECT_EQ(cberrcode, CBE_NOBUF);
    for (void *p : held)
        ASSERT_EQ(rlse_blk(ctl->file, p), 1);
    // The write itself succeeded, so block 4 counts as part of the file even though the call
    // returned nothing. Being on the free chain keeps it from being lost.
    EXPECT_EQ(ctl->last_blk, 4);
    EXPECT_EQ(ctl->free_head, 4);
    // Put the three back behind it, so that the tree is the empty one it was.
    cbt_node *last = static_cast<cbt_node *>(get_blk(ctl->file, 4));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(nd_low_path(last), FREE_MARK);
    EXPECT_EQ(nd_left(last), 0);
    // Block 4 now leads to 3, and the chain 4, 3, 2, 1 accounts for all the blocks, which is the
    // count of four the checker reports below.
    nd_set_left(last, free_head);
    ASSERT_EQ(put_blk(ctl->file, last, 0), 1);
    ASSERT_EQ(cbclose(tree), 1);
    const cbt_check_result r = cbt_check_file("T.IDX");
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.free_blocks, 4);
}

// Under a comparison that looks only at the bytes both keys have, keys of
// different lengths are equal: a key between two equal keys of one length keeps
// them from sharing their bytes, and once it is deleted they stand side by side,
// stored twice. Nothing is lost (walks and cursors see every key): the checker
// takes that as sound.
int common_bytes_compare(const void *a, int alen, const void *b, int blen)
{
    // Only the shorter length is compared, so "AB" against "ABC" looks at two bytes and gives 0.
    const int c = std::memcmp(a, b, size_t(alen < blen ? alen : blen));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST_F(Base, EqualKeysKeptApartByADeletedKeyOfAnotherLengthAreSound)
{
    ASSERT_EQ(cbinit(5, 512), 1);
    cbt_tree *tree = cbcreate("T.IDX", common_bytes_compare, 512);
    ASSERT_NE(tree, nullptr);
    // Since the comparison finds all three keys equal, their items decide the order: "AB" 1, "ABC"
    // 2, "AB" 3. Deleting the middle one brings the two "AB" entries together, each with its own
    // copy of the bytes.
    ASSERT_EQ(insert(tree, "AB", 1), 1);
    ASSERT_EQ(insert(tree, "ABC", 2), 1);
    ASSERT_EQ(insert(tree, "AB", 3), 1);
    ASSERT_EQ(cbdelete(tree, "ABC", 3, 2), 1);
    EXPECT_EQ(scan_forward(tree), (std::vector<key_item>{{"AB", 1}, {"AB", 3}}));
    const cbt_check_result r = cbt_check(tree, true);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.keys, 2);
    // Under a comparison that tells lengths apart the tree would have shared them.
    ASSERT_EQ(cbclose(tree), 1);
    // The file check is given no comparison of its own, so it judges by one that tells lengths
    // apart and reports the pair that the check through the handle accepted.
    EXPECT_NE(cbt_check_file("T.IDX").error.find("equal keys 0 and 1 stored twice"),
              std::string::npos);
}

TEST_F(Base, InitialisersSetUpEmptyNodes)
{
    uint8_t node[64];
    // Filled with a pattern first, so that a field the initialiser forgot would show up as neither
    // zero nor the expected value.
    std::memset(node, 0xee, sizeof node);
    B_init_node(node, 7, 8, 9, 64);
    EXPECT_EQ(nd_low_path(node), 7);
    EXPECT_EQ(nd_left(node), 8);
    EXPECT_EQ(nd_right(node), 9);
    // An interior node starts at -1 and a leaf at 0. Whoever fills an interior node has to allow
    // for that, as the making of a new root does by setting the count to 0 before it adds
    // separators.
    EXPECT_EQ(nd_key_cnt(node), -1);
    // Key bytes fill a block from its end downwards, so in an empty node the data start equals the
    // block size.
    EXPECT_EQ(nd_data_start(node), 64);
    B_init_leaf(node, 3, 4, 64);
    EXPECT_TRUE(nd_is_leaf(node));
    EXPECT_EQ(nd_left(node), 3);
    EXPECT_EQ(nd_right(node), 4);
    EXPECT_EQ(nd_key_cnt(node), 0);
    EXPECT_EQ(node[0], 0xff); // -1 in all four bytes
    EXPECT_EQ(node[3], 0xff);
}

TEST_F(Base, OneFieldAccessorsReadAndWriteTheirFieldOrLeaveTheirCodes)
{
    cbt_tree *tree = fresh(64);
    ASSERT_NE(tree, nullptr);
    int32_t blkno;
    cbt_node *node = B_get_empty_block(tree, &blkno);
    ASSERT_NE(node, nullptr);
    B_init_node(node, 5, 6, 7, 64);
    ASSERT_EQ(put_blk(tree->ctl->file, node, 0), 1);
    // The links name blocks of the file (up to 7), which the accessors check.
    for (int32_t more = 0; tree->ctl->last_blk < 7;) {
        cbt_node *spare = B_get_empty_block(tree, &more);
        ASSERT_NE(spare, nullptr);
        ASSERT_EQ(put_blk(tree->ctl->file, spare, 0), 1);
    }

    int32_t v = 0;
    int cnt = 0;
    EXPECT_EQ(B_get_low_path(tree, blkno, &v), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(B_get_left(tree, blkno, &v), 1);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(B_get_right(tree, blkno, &v), 1);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(B_get_key_cnt(tree, blkno, &cnt), 1);
    EXPECT_EQ(cnt, -1);
    // Both links are changed before either is read back, so a write that disturbed the
    // neighbouring field would be noticed.
    EXPECT_EQ(B_fix_left(tree, blkno, 3), 1);
    EXPECT_EQ(B_fix_right(tree, blkno, 4), 1);
    EXPECT_EQ(B_get_left(tree, blkno, &v), 1);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(B_get_right(tree, blkno, &v), 1);
    EXPECT_EQ(v, 4);

    // Reads that fail: the block is no longer cached, and the host refuses.
    ASSERT_EQ(cbflush(tree), 1);
    struct Case {
        const char *what;
        int step;
        int (*call)(cbt_tree *, int32_t);
    };
    for (Case c : {
             Case{"low path", CBC_LOWPATH,
                  [](cbt_tree *t, int32_t b) {
                      int32_t o;
                      return B_get_low_path(t, b, &o);
                  }},
             Case{"right", CBC_GETRIGHT,
                  [](cbt_tree *t, int32_t b) {
                      int32_t o;
                      return B_get_right(t, b, &o);
                  }},
             Case{"left", CBC_GETLEFT,
                  [](cbt_tree *t, int32_t b) {
                      int32_t o;
                      return B_get_left(t, b, &o);
                  }},
             Case{"key count", CBC_GETKEYCNT,
                  [](cbt_tree *t, int32_t b) {
                      int o;
                      return B_get_key_cnt(t, b, &o);
                  }},
             Case{"fix right", CBC_FIXRIGHT,
                  [](cbt_tree *t, int32_t b) { return B_fix_right(t, b, 1); }},
             Case{"fix left", CBC_FIXLEFT,
                  [](cbt_tree *t, int32_t b) { return B_fix_left(t, b, 1); }},
         }) {
        SCOPED_TRACE(c.what);
        // Only buffers nobody holds are forgotten. Without this the node would be served from the
        // pool, no read would happen and the armed fault would never strike.
        for (blk_buf *b = B_cbtpool->head; b; b = b->next)
            if (b->users == 0)
                b->fh = -1, b->blkno = -1, b->dirty = 0; // forget the cached copies
        dos_fault_arm(FAULT_READ, 1);
        EXPECT_EQ(c.call(tree, blkno), -1);
        EXPECT_EQ(cberrcode, CBE_READ);
        EXPECT_EQ(cbconcode, c.step);
        dos_fault_clear();
        // Block 8 lies past the last block, 7. It is refused as damage, with the accessor's own
        // step code, so a bad link in a node is not followed outside the file.
        EXPECT_EQ(c.call(tree, tree->ctl->last_blk + 1), -1); // no such block
        EXPECT_EQ(cberrcode, CBE_DAMAGED);
        EXPECT_EQ(cbconcode, c.step);
    }
}

TEST_F(Base, KeyLengthsFollowThePoolAndTheTree)
{
    cbt_tree *tree = fresh();
    ASSERT_NE(tree, nullptr);
    // A key may be up to 28 bytes shorter than the buffer: 512 - 28 = 484 is the last length
    // accepted. Zero is a valid length, a negative one is not.
    EXPECT_EQ(B_is_key_valid(484), 1);
    EXPECT_EQ(B_is_key_valid(485), 0);
    EXPECT_EQ(B_is_key_valid(-1), 0);
    EXPECT_EQ(B_is_key_valid(0), 1);
    std::string key484(484, 'k'), key485(485, 'k');
    cberrcode = cbconcode = 0;
    EXPECT_EQ(insert(tree, key484, 1), 1);
    EXPECT_EQ(insert(tree, key485, 2), -1);
    EXPECT_EQ(cberrcode, CBE_KEYLEN);
    EXPECT_EQ(cbfcncode, CBF_INSERT);
    // The length of -1 decides here: the key is refused for it, with the same code as one that is
    // too long.
    EXPECT_EQ(cbinsert(tree, nullptr, -1, 3, 1), -1);
    EXPECT_EQ(cberrcode, CBE_KEYLEN);

    // A tree of small blocks holds only keys that fit its nodes.
    cbt_tree *small = cbcreate("S.IDX", nullptr, 33);
    ASSERT_NE(small, nullptr);
    // The same 28 bytes come off the tree's own block size, 33 - 28 = 5, so the six-byte key is
    // refused although the pool's limit of 484 would allow it.
    EXPECT_EQ(B_tree_key_limit(small), 5);
    EXPECT_EQ(insert(small, "five!", 1), 1);
    EXPECT_EQ(insert(small, "six!!!", 2), -1);
    EXPECT_EQ(cberrcode, CBE_KEYLEN);
    EXPECT_TRUE(cbt_check(small, true).ok());
}

} // namespace
