// The checker of B+tree index files: walks the tree of an open handle through the
// pool and verifies every invariant of the index file format. Tests of every
// layer above the block layer use it after changing a tree, and the program's
// --check option runs it on a kept catalogue.
#pragma once

#include <cstdint>
#include <string>

struct cbt_tree;

struct cbt_check_result {
    std::string error; // empty when the file is sound; else the first fault found
    long keys = 0;     // keys in the leaves
    long leaves = 0;
    long interior = 0; // interior nodes
    long free_blocks = 0;
    bool ok() const { return error.empty(); }
};

// exact_separators: also require that every separator equals the first key of
// the leftmost leaf below its child (true of a tree that has only had
// insertions; deletion may leave separators below their child's first key).
cbt_check_result cbt_check(cbt_tree *tree, bool exact_separators = false);

// Open the file with a fresh handle (cbkeycmp order unless compare is given),
// check it and close the handle again.
cbt_check_result cbt_check_file(const char *name, bool exact_separators = false,
                                int (*compare)(const void *, int, const void *, int) = nullptr);
