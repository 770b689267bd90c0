// cbkey: copy the bytes of the key under the cursor into the caller's buffer,
// NUL-terminated when the key is shorter than the buffer; cbkeyitem: the same
// with the key's length and item, from one get of the leaf.
#include "cbt/cbtint.h"

#include <cstring>

namespace {

// The key's bytes out of its leaf into buf (size bytes): its length.
int copy_key(const cbt_tree *tree, const cbt_node *leaf, void *buf, int size)
{
    int len = ent_len(leaf, tree->index);
    int n = len < size ? len : (size > 0 ? size : 0);
    auto *out = static_cast<uint8_t *>(buf);
    if (n > 0)
        std::memcpy(out, ent_key(leaf, tree->index), (size_t)n);
    if (len < size)
        out[len] = 0;
    return len;
}

} // namespace

int cbkey(cbt_tree *tree, void *buf, int size)
{
    cbfcncode = CBF_KEY;
    cbt_node *leaf = nullptr;
    if (int got = B_key_leaf(tree, &leaf); got != 1)
        return got;
    copy_key(tree, leaf, buf, size);
    return B_node_rlse(tree, leaf, CBC_KEY);
}

int cbkeyitem(cbt_tree *tree, void *buf, int size, int *len, int32_t *item)
{
    cbfcncode = CBF_KEYITEM;
    cbt_node *leaf = nullptr;
    if (int got = B_key_leaf(tree, &leaf); got != 1)
        return got;
    *len = copy_key(tree, leaf, buf, size);
    *item = ent_item(leaf, tree->index);
    return B_node_rlse(tree, leaf, CBC_KEY);
}
