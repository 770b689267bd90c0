// The content engine's plans: a group's inodes (hard links once, within one
// catalogue), which of them must be read and how far (sizes first, then first
// blocks, hashes known from a catalogue standing for reads), and every file's
// class once the reads are done.
#include "kestro/hostui/content_work.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace {

using size_and_hash = std::tuple<uint64_t, uint64_t, uint64_t>;

size_and_hash key(uint64_t size, const content_hash &h) { return {size, h.high, h.low}; }

bool taken_as_now(const content_file &f)
{
    return f.known_size == f.size && f.known_sec == f.mtime_sec && f.known_nsec == f.mtime_nsec;
}

// The whole file's hash, known from a catalogue and good for the file as it is.
bool known_whole(const content_file &f) { return f.known && taken_as_now(f); }

// Its first block's hash known: kept as such, or the whole file's when the file
// is no larger than a block.
bool known_first_block(const content_file &f, size_t block, content_hash *h)
{
    if (!taken_as_now(f))
        return false;
    if (f.known_first) {
        *h = f.known_first_hash;
        return true;
    }
    if (f.known && f.size <= block) {
        *h = f.known_hash;
        return true;
    }
    return false;
}

// What is known of one inode's content, read or kept.
struct inode_facts {
    bool full = false, first = false, failed = false;
    content_hash hash, first_hash;
};

inode_facts facts_of(const content_file &f, const file_task *t, size_t block)
{
    inode_facts k;
    if (t && t->failed) {
        k.failed = true;
        return k;
    }
    if (t && t->full) {
        k.full = true;
        k.hash = t->hash;
    } else if (known_whole(f)) {
        k.full = true;
        k.hash = f.known_hash;
    }
    if (t && t->step > 0) {
        k.first = true;
        k.first_hash = t->first;
    } else
        k.first = known_first_block(f, block, &k.first_hash);
    return k;
}

// The inodes of a group's sizes: how many share each size and first block, and
// how many of a size have a whole hash known without their first block's (no
// file of that size can be told from them by its first block).
struct first_blocks {
    std::map<size_and_hash, int> same_first;
    std::map<uint64_t, int> whole_only;
    std::map<uint64_t, int> of_size;

    void add(const content_file &f, const inode_facts &k)
    {
        of_size[f.size]++;
        if (k.first)
            same_first[key(f.size, k.first_hash)]++;
        else if (k.full)
            whole_only[f.size]++;
    }
    // Whether a file whose first block is known may still equal another inode.
    bool may_equal_another(uint64_t size, const content_hash &first) const
    {
        const auto same = same_first.find(key(size, first));
        return (same != same_first.end() && same->second > 1) || whole_only.count(size) > 0;
    }
};

first_blocks survey(const content_work *w, const std::vector<const file_task *> &task_of,
                    size_t block)
{
    first_blocks b;
    const std::vector<content_file> &files = w->group->files;
    for (size_t i = 0; i < files.size(); i++)
        if (w->first_path[i] == i && files[i].regular && files[i].size > 0)
            b.add(files[i], facts_of(files[i], task_of[i], block));
    return b;
}

std::vector<const file_task *> tasks_by_file(const content_work *w)
{
    std::vector<const file_task *> task_of(w->group->files.size(), nullptr);
    for (const file_task &t : w->tasks)
        task_of[t.file] = &t;
    return task_of;
}

void record_hashes(content_file &f, const inode_facts &k, const file_task *t)
{
    f.hashed = k.full;
    f.hash = k.hash;
    f.first_hashed = k.first;
    f.first_hash = k.first_hash;
    if (t && t->step > 0 && !t->known_first) {
        f.hash_size = uint64_t(t->st.st_size);
        f.hash_sec = int64_t(t->st.st_mtim.tv_sec);
        f.hash_nsec = uint32_t(t->st.st_mtim.tv_nsec);
    } else {
        f.hash_size = f.size;
        f.hash_sec = f.mtime_sec;
        f.hash_nsec = f.mtime_nsec;
    }
}

// What the classes compare of one inode's first path.
struct class_key {
    int kind = 0; // 0 unknown content, 1 empty, 2 size and hash, 3 unique
    uint64_t size = 0;
    content_hash hash;
    bool operator<(const class_key &o) const
    {
        return std::tie(kind, size, hash.high, hash.low) <
               std::tie(o.kind, o.size, o.hash.high, o.hash.low);
    }
};

class_key key_of_inode(const content_file &f, const inode_facts &k, const first_blocks &b)
{
    if (!f.regular || k.failed)
        return {};
    if (f.size == 0)
        return {1, 0, {}};
    if (k.full)
        return {2, f.size, k.hash};
    // Known to differ from every other inode: by its size, or by its first block.
    if (b.of_size.at(f.size) == 1 || (k.first && !b.may_equal_another(f.size, k.first_hash)))
        return {3, f.size, {}};
    // A local file that needed no read: no other inode of its size could be compared.
    return f.local && !k.first ? class_key{3, f.size, {}} : class_key{};
}

void give_classes(content_work *w, const std::vector<const file_task *> &task_of, size_t block)
{
    content_group &g = *w->group;
    const first_blocks b = survey(w, task_of, block);
    std::map<class_key, int> classes;
    g.classes = 0;
    for (size_t i = 0; i < g.files.size(); i++) {
        content_file &f = g.files[i];
        if (w->first_path[i] != i) { // a hard link: its inode's first path says
            const content_file &first = g.files[w->first_path[i]];
            f.cls = first.cls;
            f.hashed = first.hashed;
            f.hash = first.hash;
            f.first_hashed = first.first_hashed;
            f.first_hash = first.first_hash;
            f.hash_size = first.hash_size;
            f.hash_sec = first.hash_sec;
            f.hash_nsec = first.hash_nsec;
            continue;
        }
        const inode_facts k = facts_of(f, task_of[i], block);
        if (f.regular && f.size > 0)
            record_hashes(f, k, task_of[i]);
        const class_key c = key_of_inode(f, k, b);
        if (c.kind == 0)
            f.cls = 0;
        else if (c.kind == 3)
            f.cls = ++g.classes;
        else {
            auto [at, added] = classes.emplace(c, g.classes + 1);
            if (added)
                g.classes++;
            f.cls = at->second;
        }
    }
}

} // namespace

namespace {

// The bytes removing all but one copy of each class frees, given the copies.
uint64_t reclaimable_of(const content_group &group, const std::vector<int> &copies)
{
    std::vector<bool> counted(copies.size(), false);
    uint64_t bytes = 0;
    for (const content_file &f : group.files) {
        if (f.cls <= 0 || f.cls > group.classes || counted[size_t(f.cls)])
            continue;
        counted[size_t(f.cls)] = true;
        if (copies[size_t(f.cls)] > 1)
            bytes += f.size * uint64_t(copies[size_t(f.cls)] - 1);
    }
    return bytes;
}

} // namespace

// Called by the thread that owns the group then (content_work.h says which).

void plan_group(content_work *w)
{
    content_group &g = *w->group;
    const size_t block = w->block;
    w->first_path.resize(g.files.size());
    // One inode once (content.h says when two entries are one file).
    std::map<std::tuple<int, uint64_t, uint64_t>, size_t> inode;
    for (size_t i = 0; i < g.files.size(); i++) {
        const content_file &f = g.files[i];
        w->first_path[i] = i;
        if (f.ino)
            w->first_path[i] = inode.emplace(content_identity(f), i).first->second;
    }
    // By size: the inodes that may be read, and whether some of them have a
    // whole hash known but not their first block's.
    struct by_size {
        std::vector<size_t> unread;
        size_t inodes = 0;
        bool whole_only = false;
    };
    std::map<uint64_t, by_size> sizes;
    for (size_t i = 0; i < g.files.size(); i++) {
        const content_file &f = g.files[i];
        if (w->first_path[i] != i || f.size == 0 || !f.regular)
            continue;
        by_size &s = sizes[f.size];
        content_hash first;
        const bool first_is_known = known_first_block(f, block, &first);
        if (known_whole(f)) {
            s.inodes++;
            s.whole_only = s.whole_only || !first_is_known;
        } else if (f.local) {
            s.unread.push_back(i);
            s.inodes++;
        } else if (first_is_known)
            s.inodes++;
    }
    for (auto &[size, s] : sizes) {
        if (s.inodes < 2)
            continue;
        for (size_t i : s.unread) {
            file_task t;
            t.file = i;
            t.whole = s.whole_only;
            if (!s.whole_only && known_first_block(g.files[i], block, &t.first)) {
                t.known_first = true;
                t.step = 1;
            }
            w->tasks.push_back(std::move(t));
        }
    }
}

std::vector<size_t> rest_to_read(const content_work *w)
{
    const first_blocks b = survey(w, tasks_by_file(w), w->block);
    std::vector<size_t> rest;
    for (size_t i = 0; i < w->tasks.size(); i++) {
        const file_task &t = w->tasks[i];
        if (!t.failed && !t.full && t.step == 1 &&
            b.may_equal_another(w->group->files[t.file].size, t.first))
            rest.push_back(i);
    }
    return rest;
}

void finish_group(content_work *w)
{
    content_group &g = *w->group;
    if (w->stopped) { // nothing known
        for (file_task &t : w->tasks)
            free_state(t);
        for (content_file &f : g.files) {
            f.cls = 0;
            g.errors.push_back({f.path, CONTENT_STOPPED});
        }
        return;
    }
    for (const content_file &f : g.files)
        if (!f.recheck_error.empty())
            g.errors.push_back({f.path, f.recheck_error});
    for (file_task &t : w->tasks) {
        free_state(t);
        if (t.failed)
            g.errors.push_back({g.files[t.file].path, t.reason});
    }
    give_classes(w, tasks_by_file(w), w->block);
    g.copies = content_copies(g);
    g.reclaimable = reclaimable_of(g, g.copies);
}

std::tuple<int, uint64_t, uint64_t> content_identity(const content_file &f)
{
    return {f.local && f.recheck ? -1 : f.origin, f.dev, f.ino};
}

std::vector<int> content_copies(const content_group &group)
{
    std::vector<int> copies(size_t(std::max(group.classes, 0)) + 1, 0);
    std::map<std::tuple<int, uint64_t, uint64_t>, bool> inodes;
    for (const content_file &f : group.files) {
        if (f.cls <= 0 || f.cls > group.classes)
            continue;
        if (f.ino && !inodes.emplace(content_identity(f), true).second)
            continue;
        copies[size_t(f.cls)]++;
    }
    return copies;
}

uint64_t content_reclaimable(const content_group &group)
{
    return reclaimable_of(group, content_copies(group));
}
