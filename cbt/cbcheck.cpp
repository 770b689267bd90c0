// The index file checker: reads every block of a tree through the pool and
// verifies the node layout (entries in order, key bytes packed in entry order to
// the block end, sharing only between adjacent equal keys and always between
// those of one length where the comparison tells lengths apart, zeroed free space),
// separators bounding their subtrees, every level linked both ways in key order,
// the control record's first and last leaf and height, every leaf non-empty,
// and every block either in the tree or on the free chain.
#include "cbt/cbcheck.h"

#include "cbt/cbtint.h"

#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace {

// An entry copied out of its block, so it stays usable after the block goes back to the pool and
// can serve as a bound further down the walk.
struct key {
    std::string bytes;
    int32_t item;
};

struct checker {
    cbt_tree *tree;
    bool exact;
    int blksize;
    // Indexed by block number, hence last_blk + 1 slots; slot 0 stands for the control record's
    // block and is not looked at.
    std::vector<char> seen;                     // per block: 1 tree, 2 free chain
    std::map<int, std::vector<int32_t>> levels; // level -> its nodes, left to right
    cbt_check_result result;

    // Keeps the first message and drops later ones. It returns false so that a test can report and
    // leave in one statement.
    bool fail(const std::string &what)
    {
        if (result.error.empty())
            result.error = what;
        return false;
    }

    int cmp(const key &a, const key &b) const
    {
        return B_key_item_cmp(
            tree, reinterpret_cast<const uint8_t *>(a.bytes.data()), (int)a.bytes.size(), a.item,
            reinterpret_cast<const uint8_t *>(b.bytes.data()), (int)b.bytes.size(), b.item);
    }

    // Equality as the tree's comparison sees it, which may be looser than identical bytes: under
    // cbkeycmp, "abc" equals "ABC".
    bool equal_bytes(const key &a, const key &b) const
    {
        return tree->compare(a.bytes.data(), (int)a.bytes.size(), b.bytes.data(),
                             (int)b.bytes.size()) == 0;
    }

    // Whether the comparison tells the key from itself one byte shorter. A
    // comparison that does not can find keys of different lengths equal; one of
    // them that stood between two equal keys of one length kept them from sharing
    // their bytes when they were added, and once it is deleted they stand side by
    // side, stored twice, which is sound.
    bool tells_lengths_apart(const key &k) const
    {
        const int len = (int)k.bytes.size();
        return len > 0 && tree->compare(k.bytes.data(), len, k.bytes.data(), len - 1) != 0;
    }

    // Copies the block and releases it before returning, so the recursive walk holds no pool
    // buffer while it visits children, however tall the tree is.
    bool read(int32_t blkno, std::vector<uint8_t> &out)
    {
        void *p = get_blk(tree->ctl->file, blkno);
        if (!p)
            return fail("block " + std::to_string(blkno) + " cannot be read");
        out.assign(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + blksize);
        rlse_blk(tree->ctl->file, p);
        return true;
    }

    std::string where(int32_t blkno) const { return "block " + std::to_string(blkno) + ": "; }

    // Layout of one node; its keys in entry order into keys.
    bool layout(int32_t blkno, const cbt_node *n, std::vector<key> &keys)
    {
        const bool leaf = nd_is_leaf(n);
        const int size = leaf ? LEAF_ENTRY : NODE_ENTRY;
        const int cnt = nd_key_cnt(n);
        const int ds = nd_data_start(n);
        if (cnt < (leaf ? 1 : 0))
            return fail(where(blkno) + (leaf ? "empty leaf" : "interior node without a child"));
        if (NODE_HEADER + cnt * size > ds || ds > blksize)
            return fail(where(blkno) + "entries overlap the key bytes");
        int end = ds;
        for (int i = 0; i < cnt; i++) {
            int off = ent_off(n, i), len = ent_len(n, i);
            bool shares = i > 0 && off == ent_off(n, i - 1) && len == ent_len(n, i - 1);
            if (len < 0 || off + len > blksize || (!shares && off != end))
                return fail(where(blkno) + "key bytes of entry " + std::to_string(i) +
                            " not packed in entry order");
            end = off + len;
            keys.push_back(
                {std::string(reinterpret_cast<const char *>(n + off), len), ent_item(n, i)});
            if (i > 0) {
                const key &prev = keys[keys.size() - 2], &cur = keys.back();
                if (cmp(prev, cur) >= 0)
                    return fail(where(blkno) + "entries " + std::to_string(i - 1) + " and " +
                                std::to_string(i) + " out of order");
                bool equal = equal_bytes(prev, cur) && prev.bytes.size() == cur.bytes.size();
                if (shares && !equal)
                    return fail(where(blkno) + "entry " + std::to_string(i) +
                                " shares the bytes of an unequal key");
                if (equal && !shares && len > 0 && tells_lengths_apart(cur))
                    return fail(where(blkno) + "equal keys " + std::to_string(i - 1) + " and " +
                                std::to_string(i) + " stored twice");
            }
        }
        if (end != blksize)
            return fail(where(blkno) + "key bytes do not end at the block end");
        for (int b = NODE_HEADER + cnt * size; b < ds; b++)
            if (n[b] != 0)
                return fail(where(blkno) + "free space not zeroed at offset " + std::to_string(b));
        return true;
    }

    // The range is half open: a key equal to lo belongs to this subtree, a key equal to hi to the
    // next one. A bound without a value, as on the outer edges of the tree, limits nothing.
    bool in_bounds(int32_t blkno, const key &k, const std::optional<key> &lo,
                   const std::optional<key> &hi)
    {
        if (lo && cmp(k, *lo) < 0)
            return fail(where(blkno) + "key below its subtree's separator");
        if (hi && cmp(k, *hi) >= 0)
            return fail(where(blkno) + "key not below the next separator");
        return true;
    }

    // The descent: check the subtree at blkno on the given level; its first key into first.
    bool descend(int32_t blkno, int level, const std::optional<key> &lo,
                 const std::optional<key> &hi, key &first)
    {
        if (blkno < 1 || blkno > tree->ctl->last_blk)
            return fail("child block " + std::to_string(blkno) + " outside the file");
        if (seen[blkno])
            return fail(where(blkno) + "reached twice");
        seen[blkno] = 1;
        levels[level].push_back(blkno);
        std::vector<uint8_t> bytes;
        if (!read(blkno, bytes))
            return false;
        const cbt_node *n = bytes.data();
        if (nd_low_path(n) == FREE_MARK)
            return fail(where(blkno) + "free block in the tree");
        std::vector<key> keys;
        if (!layout(blkno, n, keys))
            return false;
        for (const key &k : keys)
            if (!in_bounds(blkno, k, lo, hi))
                return false;
        if (nd_is_leaf(n)) {
            if (level != 1)
                return fail(where(blkno) + "leaf on level " + std::to_string(level));
            result.leaves++;
            result.keys += (long)keys.size();
            first = keys.front();
            return true;
        }
        if (level == 1)
            return fail(where(blkno) + "interior node on the leaf level");
        result.interior++;
        const int cnt = (int)keys.size();
        for (int p = -1; p < cnt; p++) {
            std::optional<key> clo = p < 0 ? lo : std::optional<key>(keys[p]);
            std::optional<key> chi = p + 1 < cnt ? std::optional<key>(keys[p + 1]) : hi;
            key child_first;
            if (!descend(nd_child(n, p), level - 1, clo, chi, child_first))
                return false;
            if (p < 0)
                first = child_first;
            else if (exact && cmp(keys[p], child_first) != 0)
                return fail(where(blkno) + "separator " + std::to_string(p) +
                            " is not the first key below its child");
        }
        return true;
    }

    // The walk visits children from left to right, so each list in levels is already in key order
    // and neighbours in it must name each other; 0 marks the end of a level.
    bool links()
    {
        for (auto &[level, nodes] : levels) {
            for (size_t i = 0; i < nodes.size(); i++) {
                std::vector<uint8_t> bytes;
                if (!read(nodes[i], bytes))
                    return false;
                int32_t want_left = i > 0 ? nodes[i - 1] : 0;
                int32_t want_right = i + 1 < nodes.size() ? nodes[i + 1] : 0;
                if (nd_left(bytes.data()) != want_left || nd_right(bytes.data()) != want_right)
                    return fail(where(nodes[i]) + "sibling links of level " +
                                std::to_string(level) + " out of key order");
            }
        }
        const cbt_ctl *ctl = tree->ctl;
        // Not empty here, because a walk that succeeded has reached a leaf on level 1.
        const auto &leaves = levels[1];
        if (ctl->first_leaf != leaves.front() || ctl->last_leaf != leaves.back())
            return fail("first_leaf or last_leaf does not name the end of the leaf level");
        return true;
    }

    // Runs after the walk, so a nonzero seen means that the block is also in the tree or that the
    // chain loops back on itself. The chain is linked through the left sibling field and ends at
    // 0.
    bool free_chain()
    {
        const cbt_ctl *ctl = tree->ctl;
        for (int32_t b = ctl->free_head; b != 0;) {
            if (b < 1 || b > ctl->last_blk || seen[b])
                return fail("free chain reaches block " + std::to_string(b) +
                            (b >= 1 && b <= ctl->last_blk ? " again" : " outside the file"));
            seen[b] = 2;
            result.free_blocks++;
            std::vector<uint8_t> bytes;
            if (!read(b, bytes))
                return false;
            if (nd_low_path(bytes.data()) != FREE_MARK)
                return fail(where(b) + "on the free chain but not marked free");
            b = nd_left(bytes.data());
        }
        // Blocks still unmarked after both passes belong to nothing.
        for (int32_t b = 1; b <= ctl->last_blk; b++)
            if (!seen[b])
                return fail(where(b) + "neither in the tree nor on the free chain");
        return true;
    }

    void run()
    {
        const cbt_ctl *ctl = tree->ctl;
        blksize = ctl->blksize;
        seen.assign((size_t)ctl->last_blk + 1, 0);
        if (ctl->root == 0) {
            if (ctl->height != 0 || ctl->first_leaf != 0 || ctl->last_leaf != 0)
                fail("empty tree with height or leaves");
            else
                free_chain();
            return;
        }
        key first;
        if (descend(ctl->root, ctl->height, std::nullopt, std::nullopt, first) && links())
            free_chain();
    }
};

} // namespace

cbt_check_result cbt_check(cbt_tree *tree, bool exact_separators)
{
    checker c{tree, exact_separators, 0, {}, {}, {}};
    // The handle is looked up among the open ones before its control record is touched, so a stale
    // pointer gives an error result.
    if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl)) {
        c.result.error = "not an open tree handle";
        return c.result;
    }
    c.run();
    return c.result;
}

cbt_check_result cbt_check_file(const char *name, bool exact_separators,
                                int (*compare)(const void *, int, const void *, int))
{
    cbt_tree *tree = cbopen(name, compare);
    if (!tree) {
        cbt_check_result r;
        // Both codes are put into the text at once, before another library call can change them.
        r.error =
            "cbopen failed with " + std::to_string(cberrcode) + "/" + std::to_string(cbconcode);
        return r;
    }
    // The result owns its text and counts, so it outlives the handle closed next.
    cbt_check_result r = cbt_check(tree, exact_separators);
    cbclose(tree);
    return r;
}
