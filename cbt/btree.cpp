// Library state (the pool, the buffer figures, the list of open handles, the
// error globals) and the tree handles: allocation, release, validity.
#include "cbt/cbtint.h"

#include <cstdlib>

int16_t cberrcode;
int16_t cbfcncode;
int16_t cbconcode;

buf_pool *B_cbtpool;
cbt_tree *B_valid_trees;
int B_bufsize;
int B_bufcnt;

void B_clearbufs()
{
    B_bufsize = 0;
    B_bufcnt = 0;
}

cbt_tree *B_treealloc(cbt_compare compare, cbt_ctl *ctl)
{
    auto *tree = static_cast<cbt_tree *>(std::malloc(sizeof(cbt_tree)));
    if (!tree) {
        B_fail(CBE_NOMEM, CBC_TREEALLOC);
        return nullptr;
    }
    add_member(&B_valid_trees, tree);
    tree->ctl = ctl;
    tree->compare = compare;
    B_set_cursor(tree, -2, -1, -1);
    return tree;
}

int B_treefree(cbt_tree *tree)
{
    if (!B_is_tree_valid(tree)) {
        cbconcode = CBC_TREEFREE;
        return -1;
    }
    del_member(&B_valid_trees, tree);
    std::free(tree);
    return 1;
}

int B_is_tree_valid(cbt_tree *tree)
{
    if (tree && is_member(&B_valid_trees, tree))
        return 1;
    B_fail(CBE_BADTREE, CBC_VALID);
    return 0;
}

int B_check_tree(cbt_tree *tree)
{
    if (!B_is_tree_valid(tree) || !B_is_ctl_valid(tree->ctl))
        return -1;
    return 1;
}
