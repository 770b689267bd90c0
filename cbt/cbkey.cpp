// cbkey: copy the bytes of the key under the cursor into the caller's buffer,
// NUL-terminated when the key is shorter than the buffer.
#include "cbt/cbtint.h"

#include <cstring>

int cbkey(cbt_tree *tree, void *buf, int size)
{
    cbfcncode = CBF_KEY;
    cbt_node *leaf = nullptr;
    if (int got = B_key_leaf(tree, &leaf); got != 1)
        return got;
    int len = ent_len(leaf, tree->index);
    int n = len < size ? len : (size > 0 ? size : 0);
    auto *out = static_cast<uint8_t *>(buf);
    if (n > 0)
        std::memcpy(out, ent_key(leaf, tree->index), (size_t)n);
    if (len < size)
        out[len] = 0;
    return B_node_rlse(tree, leaf, CBC_KEY);
}
