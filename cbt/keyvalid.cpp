// The key length limits: the library's (the pool's buffer size less 28 bytes)
// and a tree's (the same reserve taken from its own block size, so that a key
// and one interior entry always fit in a node of the tree), and the checks that
// begin every change that adds a key.
#include "cbt/cbtint.h"

int B_is_key_valid(int len)
{
    return (unsigned)len <= (unsigned)(B_bufsize - KEY_RESERVE) && B_bufsize >= KEY_RESERVE;
}

int B_tree_key_limit(const cbt_tree *tree) { return tree->ctl->blksize - KEY_RESERVE; }

int B_start_key_change(cbt_tree *tree, const void *key, int len)
{
    if (B_check_tree(tree) != 1)
        return -1;
    B_restart_scans(tree->ctl);
    if (!B_is_key_valid(len) || len > B_tree_key_limit(tree) || (!key && len != 0))
        return B_fail(CBE_KEYLEN, CBC_INSNODE);
    return 1;
}
