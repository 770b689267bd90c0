// cbappend: bulk loading. A key that sorts after every key of the tree is
// appended at its right edge: into the last leaf while that has room, else into
// a new leaf linked in after it, whose first key goes up the right edge as the
// separator that names it. Each full node on the way up gets a new right
// neighbour (its low child the new node below), and a full root a new root
// above it. Keys given in ascending order thus fill the leaves left to right,
// with no descent from the root per key and no entry ever moved.
#include "cbt/cbtint.h"

#include <cstdlib>
#include <cstring>

namespace {

// The right edge of the tree and the new nodes of one growth, per level (1 the
// leaves, up to the height and one above it for a new root). Kept between calls:
// the library runs on one thread at a time.
struct edge_work {
    int32_t *old_nodes = nullptr; // the rightmost node of each level
    int32_t *new_nodes = nullptr; // the new right neighbour of each level that grows
    int capacity = 0;
};
edge_work edge;

int reserve_levels(int levels)
{
    if (levels <= edge.capacity)
        return 1;
    auto *old_nodes = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * (size_t)levels));
    auto *new_nodes = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * (size_t)levels));
    if (!old_nodes || !new_nodes) {
        std::free(old_nodes);
        std::free(new_nodes);
        return B_fail(CBE_NOMEM, CBC_APPEND);
    }
    std::free(edge.old_nodes);
    std::free(edge.new_nodes);
    edge.old_nodes = old_nodes;
    edge.new_nodes = new_nodes;
    edge.capacity = levels;
    return 1;
}

// The key against the last key of the held last leaf: refused when it sorts
// below it (CBE_ORDER), is the same key (CBE_DUPKEY) or has equal bytes where
// duplicates are not allowed (CBE_DUPBYTES). 1, or -1.
int check_order(cbt_tree *tree, const cbt_key_info *key, const cbt_node *leaf)
{
    const int last = nd_key_cnt(leaf) - 1;
    const int c = B_key_item_cmp(tree, key->data, key->len, key->item, ent_key(leaf, last),
                                 ent_len(leaf, last), ent_item(leaf, last));
    if (c < 0)
        return B_fail(CBE_ORDER, CBC_APPEND);
    if (c == 0)
        return B_fail(CBE_DUPKEY, CBC_APPEND);
    if (!key->dups && B_node_keycmp(tree, key, leaf, last))
        return B_fail(CBE_DUPBYTES, CBC_APPEND);
    return 1;
}

// Read the right edge from the root into edge.old_nodes, and find the lowest
// interior node on it with room for the key as a separator: its level in *room
// (height + 1 when there is none, and a new root is needed). 1, or -1.
int read_edge(cbt_tree *tree, const cbt_key_info *sep, int *room)
{
    const cbt_ctl *ctl = tree->ctl;
    *room = ctl->height + 1;
    int32_t blkno = ctl->root;
    for (int level = ctl->height; level > 1; level--) {
        cbt_node *node = B_node_get(tree, blkno, CBC_APPEND);
        if (!node)
            return -1;
        const int cnt = nd_key_cnt(node);
        if (nd_is_leaf(node) || nd_right(node) != 0 || cnt < 0) {
            rlse_blk(ctl->file, node);
            return B_fail(CBE_DAMAGED, CBC_APPEND);
        }
        edge.old_nodes[level] = blkno;
        if (B_key_fit(tree, sep, node, cnt, 0, cnt - 1))
            *room = level;
        blkno = nd_child(node, cnt - 1);
        if (B_node_rlse(tree, node, CBC_APPEND) != 1)
            return -1;
    }
    // The edge ends in the last leaf, or the tree is not what its record says.
    if (blkno != ctl->last_leaf)
        return B_fail(CBE_DAMAGED, CBC_APPEND);
    edge.old_nodes[1] = blkno;
    return 1;
}

// Put blocks that were allocated but never linked in back on the free chain.
void give_back(cbt_tree *tree, int from_level, int to_level)
{
    cbt_ctl *ctl = tree->ctl;
    for (int level = from_level; level <= to_level; level++) {
        auto *node = static_cast<cbt_node *>(get_blk(ctl->file, edge.new_nodes[level]));
        if (!node)
            continue; // the block stays outside the tree and the chain
        std::memset(node, 0, (size_t)ctl->blksize);
        nd_set_low_path(node, FREE_MARK);
        nd_set_left(node, ctl->free_head);
        ctl->free_head = edge.new_nodes[level];
        put_blk(ctl->file, node, 0);
    }
}

// The new right neighbour of level `level`, complete: the new leaf holding the
// key, or an interior node whose low child is the new node below it; for the
// level above the old root, the new root over the old one and its neighbour.
int make_node(cbt_tree *tree, const cbt_key_info *key, int level)
{
    cbt_ctl *ctl = tree->ctl;
    int32_t blkno;
    cbt_node *node = B_get_empty_block(tree, &blkno);
    if (!node) {
        cbconcode = CBC_APPEND;
        return -1;
    }
    edge.new_nodes[level] = blkno;
    if (level == 1) {
        B_init_leaf(node, edge.old_nodes[1], 0, ctl->blksize);
        B_addkey_here(tree, key, node, 0);
    } else if (level <= ctl->height) {
        B_init_node(node, edge.new_nodes[level - 1], edge.old_nodes[level], 0, ctl->blksize);
        nd_set_key_cnt(node, 0);
    } else {
        B_init_node(node, ctl->root, 0, 0, ctl->blksize);
        nd_set_key_cnt(node, 0);
        cbt_key_info sep = *key;
        sep.dups = 1;
        sep.subtree = edge.new_nodes[level - 1];
        B_addkey_here(tree, &sep, node, 0);
    }
    return B_node_put(tree, node, CBC_APPEND);
}

// The separator of the new node below into the node of level `room`, which has
// room for it.
int add_separator(cbt_tree *tree, const cbt_key_info *key, int room)
{
    cbt_node *node = B_node_get(tree, edge.old_nodes[room], CBC_APPEND);
    if (!node)
        return -1;
    cbt_key_info sep = *key;
    sep.dups = 1;
    sep.subtree = edge.new_nodes[room - 1];
    B_addkey_here(tree, &sep, node, nd_key_cnt(node));
    return B_node_put(tree, node, CBC_APPEND);
}

// The key into a new last leaf, the right edge growing as far up as it must.
int grow_edge(cbt_tree *tree, const cbt_key_info *key)
{
    cbt_ctl *ctl = tree->ctl;
    if (reserve_levels(ctl->height + 2) != 1)
        return -1;
    int room;
    if (read_edge(tree, key, &room) != 1)
        return -1;
    // Every new block first, complete but not yet linked in: a block that
    // cannot be had (a full disk) leaves the tree as it was.
    const int top = room <= ctl->height ? room - 1 : room;
    if (top < 1) // room is never below level 2: the leaf always grows
        return B_fail(CBE_DAMAGED, CBC_APPEND);
    for (int level = 1; level <= top; level++) {
        if (make_node(tree, key, level) != 1) {
            const int16_t err = cberrcode, con = cbconcode;
            give_back(tree, 1, level - 1);
            cberrcode = err;
            cbconcode = con;
            return -1;
        }
    }
    const int32_t new_leaf = edge.new_nodes[1];
    const int grown = room <= ctl->height ? room - 1 : ctl->height;
    for (int level = 1; level <= grown; level++)
        if (B_fix_right(tree, edge.old_nodes[level], edge.new_nodes[level]) != 1)
            return -1;
    if (room <= ctl->height) {
        if (add_separator(tree, key, room) != 1)
            return -1;
    } else {
        ctl->root = edge.new_nodes[room];
        ctl->height++;
    }
    ctl->last_leaf = new_leaf;
    return 1;
}

int append(cbt_tree *tree, const cbt_key_info *key)
{
    cbt_ctl *ctl = tree->ctl;
    if (ctl->root == 0)
        return B_ins_new_tree(tree, key);
    cbt_node *leaf = B_node_get(tree, ctl->last_leaf, CBC_APPEND);
    if (!leaf)
        return -1;
    const int cnt = nd_key_cnt(leaf);
    if (!nd_is_leaf(leaf) || nd_right(leaf) != 0 || cnt < 1) {
        rlse_blk(ctl->file, leaf);
        return B_fail(CBE_DAMAGED, CBC_APPEND);
    }
    if (check_order(tree, key, leaf) != 1) {
        rlse_blk(ctl->file, leaf);
        return -1;
    }
    if (B_key_fit(tree, key, leaf, cnt, 0, cnt - 1)) {
        B_addkey_here(tree, key, leaf, cnt);
        return B_node_put(tree, leaf, CBC_APPEND);
    }
    if (B_node_rlse(tree, leaf, CBC_APPEND) != 1)
        return -1;
    return grow_edge(tree, key);
}

} // namespace

void B_append_end()
{
    std::free(edge.old_nodes);
    std::free(edge.new_nodes);
    edge = edge_work();
}

int cbappend(cbt_tree *tree, const void *key, int len, int32_t item, int dups)
{
    cbfcncode = CBF_APPEND;
    if (B_start_key_change(tree, key, len) != 1)
        return -1;
    const cbt_key_info info = B_make_key_info(key, len, item, dups);
    return append(tree, &info);
}
