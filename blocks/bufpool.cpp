// The buffer pool: equal-size block buffers shared by every block file opened on
// the pool. A pool's buffers form one doubly linked list in order of last use,
// least recently used at head; each buffer counts its holds and carries a dirty
// mark. An unheld buffer is reused for another block after its dirty contents
// have been written back; a held one keeps its block. Block files and pools are
// handles, checked against the lists of live ones on every use.
#include "blocks/blocks.h"
#include "dos/bytes.h"
#include "dos/file.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

int16_t bufpool_err;
buf_pool *pool_list;
blk_file *blkfile_list;

namespace {

bool pool_live(const buf_pool *pool)
{
    if (is_member(&pool_list, pool))
        return true;
    bufpool_err = BP_NOT_POOL;
    return false;
}

// The file last found usable: it stays so until a file is forgotten or a pool
// freed, which clear this.
const blk_file *usable_file = nullptr;

// The checks every operation on a block file starts with: the file is live (8)
// and so is its pool (1).
bool file_usable(const blk_file *file)
{
    if (file && file == usable_file)
        return true;
    if (!file || !is_member(&blkfile_list, file)) {
        bufpool_err = BP_NOT_FILE;
        return false;
    }
    if (!pool_live(file->pool))
        return false;
    usable_file = file;
    return true;
}

uint32_t bucket_of(const buf_pool *pool, int16_t fh, int32_t blkno)
{
    uint32_t h = uint32_t(blkno) * 0x9E3779B1u ^ uint32_t(uint16_t(fh)) * 0x85EBCA77u;
    return (h ^ h >> 15) & (pool->buckets - 1);
}

void table_insert(buf_pool *pool, blk_buf *buf)
{
    blk_buf **slot = &pool->table[bucket_of(pool, buf->fh, buf->blkno)];
    buf->chain = *slot;
    *slot = buf;
}

void table_remove(buf_pool *pool, blk_buf *buf)
{
    for (blk_buf **p = &pool->table[bucket_of(pool, buf->fh, buf->blkno)]; *p; p = &(*p)->chain)
        if (*p == buf) {
            *p = buf->chain;
            break;
        }
    buf->chain = nullptr;
}

// Make a buffer hold no block.
void detach_from(buf_pool *pool, blk_buf *buf)
{
    if (buf->fh != -1 && pool->table)
        table_remove(pool, buf);
    buf->fh = -1;
    buf->blkno = -1;
    buf->dirty = 0;
    buf->checked = 0;
}

void unlink_buf(buf_pool *pool, blk_buf *buf)
{
    if (buf->prev)
        buf->prev->next = buf->next;
    else
        pool->head = buf->next;
    if (buf->next)
        buf->next->prev = buf->prev;
    else
        pool->tail = buf->prev;
    buf->next = buf->prev = nullptr;
}

// Mark a buffer as the most recently used: move it to tail.
void touch_blk(buf_pool *pool, blk_buf *buf)
{
    buf->used = ++pool->uses;
    if (pool->tail == buf)
        return;
    unlink_buf(pool, buf);
    buf->prev = pool->tail;
    if (pool->tail)
        pool->tail->next = buf;
    else
        pool->head = buf;
    pool->tail = buf;
}

// The buffer holding a block; of two holding it (empty_blk does not look), the
// more recently used, as a search from the most recently used end finds.
blk_buf *find_blk(buf_pool *pool, int16_t fh, int32_t blkno)
{
    if (!pool->table)
        return nullptr;
    blk_buf *found = nullptr;
    for (blk_buf *buf = pool->table[bucket_of(pool, fh, blkno)]; buf; buf = buf->chain)
        if (buf->fh == fh && buf->blkno == blkno && (!found || buf->used > found->used))
            found = buf;
    return found;
}

// Size the block table and the address list for the pool's buffers now. False
// when there is no memory for them and the old ones are too small; after a
// shrink the old ones are used again.
bool reindex(buf_pool *pool)
{
    uint32_t buckets = 8;
    while (buckets < uint32_t(pool->count) * 2 && buckets < (1u << 30))
        buckets *= 2;
    // Both are arrays of buffer pointers (sizeof of a pointer is meant).
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    auto **table = static_cast<blk_buf **>(std::calloc(buckets, sizeof(blk_buf *)));
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    auto **by_data = static_cast<blk_buf **>(std::malloc((pool->count + 1) * sizeof(blk_buf *)));
    if (table && by_data) {
        std::free(pool->table);
        std::free(pool->by_data);
        pool->table = table;
        pool->buckets = buckets;
        pool->by_data = by_data;
        pool->room = pool->count + 1;
    } else {
        std::free(table);
        std::free(by_data);
        if (!pool->table || pool->room < pool->count)
            return false;
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of buffer pointers
        std::memset(pool->table, 0, pool->buckets * sizeof(blk_buf *));
    }
    by_data = pool->by_data;
    int32_t n = 0;
    for (blk_buf *buf = pool->head; buf; buf = buf->next) {
        by_data[n++] = buf;
        buf->chain = nullptr;
        if (buf->fh != -1)
            table_insert(pool, buf);
    }
    std::sort(by_data, by_data + n, [](const blk_buf *a, const blk_buf *b) {
        return std::less<const uint8_t *>()(a->data, b->data);
    });
    return true;
}

// A block checked by its holder, as the file holds it now (clean, or just written
// back): the file service keeps that in mind while its copy stays unchanged, so
// that the block read again need not be checked again.
void remember_checked(const blk_buf *buf)
{
    if (const int32_t offset = block_offset(buf->blkno, buf->len); offset >= 0)
        dos_mark_checked(buf->fh, offset, buf->data, unsigned(buf->len));
}

// Write a changed buffer back. A checked one stays known as checked to the file
// service, so that its block read again need not be checked again (a clean
// checked buffer was made known when it was marked, or when it was written).
int write_back(const blk_buf *buf)
{
    return buf->checked ? writeblk_checked(buf->fh, buf->blkno, buf->len, buf->data)
                        : writeblk(buf->fh, buf->blkno, buf->len, buf->data);
}

// The least recently used unheld buffer, written back first when dirty and then
// emptied; it keeps its place in the list. A buffer whose write-back fails keeps
// its block and dirty mark, leaves code 4 and is passed over.
blk_buf *lru_blk(buf_pool *pool)
{
    bufpool_err = BP_OK;
    for (blk_buf *buf = pool->head; buf; buf = buf->next) {
        if (buf->users != 0)
            continue;
        if (buf->dirty && write_back(buf) != 1) {
            bufpool_err = BP_IO;
            continue;
        }
        detach_from(pool, buf);
        return buf;
    }
    bufpool_err = BP_NO_BUFFER;
    return nullptr;
}

// Buffers looked at from the most recently used end before the search by address.
constexpr int RECENT_LOOKS = 3;

// The buffer whose data area a caller holds through this file, found by its
// identity rather than by reading in front of the pointer, so that a stray or
// stale pointer is refused instead of being taken for a buffer record.
blk_buf *held_buf(const blk_file *file, const void *block)
{
    const buf_pool *pool = file->pool;
    if (!pool->by_data)
        return nullptr;
    const auto *at = static_cast<const uint8_t *>(block);
    // Most often the block is one of those used last.
    int recent = 0;
    for (blk_buf *buf = pool->tail; buf && recent < RECENT_LOOKS; buf = buf->prev, recent++)
        if (buf->data == at)
            return buf->users > 0 && buf->fh == file->fh ? buf : nullptr;
    blk_buf **end = pool->by_data + pool->count;
    blk_buf **found =
        std::lower_bound(pool->by_data, end, at, [](const blk_buf *b, const uint8_t *p) {
            return std::less<const uint8_t *>()(b->data, p);
        });
    if (found == end || (*found)->data != at)
        return nullptr;
    blk_buf *buf = *found;
    return buf->users > 0 && buf->fh == file->fh ? buf : nullptr;
}

// Give a buffer to a block of a file, clean.
void assign_buf(blk_file *file, blk_buf *buf, int32_t blkno)
{
    buf->fh = file->fh;
    buf->blkno = blkno;
    buf->len = file->blksize;
    buf->dirty = 0;
    buf->checked = 0;
    table_insert(file->pool, buf);
}

// Let go of every buffer of a closing file. The handle is about to be closed and
// may soon be given to another file, so no buffer may keep it: unheld buffers
// become empty, and held ones, which no one can give back any more, keep only
// their hold, so that they are never reused while a stale pointer may write into
// them. True when a held buffer was met.
bool forget_buffers(buf_pool *pool, int16_t fh)
{
    bool held = false;
    for (blk_buf *buf = pool->head; buf; buf = buf->next) {
        if (buf->fh != fh)
            continue;
        held = held || buf->users != 0;
        detach_from(pool, buf);
    }
    return held;
}

// Close a block file's handle and forget the file. False when the close failed.
bool forget_file(blk_file *file)
{
    bool closed = dos_close(file->fh) == 0;
    del_member(&blkfile_list, file);
    usable_file = nullptr;
    std::free(file);
    return closed;
}

// A block written at once: in the file when this returns, though the file
// service may hold other writes back until the file is flushed.
int write_through(blk_file *file, blk_buf *buf)
{
    const int32_t offset = block_offset(buf->blkno, file->blksize);
    if (offset < 0)
        return -1;
    const int n = dos_pwrite_now(buf->fh, buf->data, static_cast<unsigned>(file->blksize), offset);
    return n == file->blksize ? 1 : -1;
}

int16_t size_word(const uint8_t *bytes) { return static_cast<int16_t>(get_le16(bytes)); }

blk_file *fail_open(blk_file *file, int fh, int16_t code)
{
    if (fh >= 0)
        dos_close(fh);
    std::free(file);
    bufpool_err = code;
    return nullptr;
}

} // namespace

buf_pool *mk_pool(int blksize, int count)
{
    bufpool_err = BP_OK;
    if (blksize < 0 || blksize > INT16_MAX) {
        bufpool_err = BP_NO_MEMORY;
        return nullptr;
    }
    auto *pool = static_cast<buf_pool *>(std::malloc(sizeof(buf_pool)));
    if (!pool) {
        bufpool_err = BP_NO_MEMORY;
        return nullptr;
    }
    add_member(&pool_list, pool);
    pool->head = pool->tail = nullptr;
    pool->blksize = static_cast<int16_t>(blksize);
    pool->table = pool->by_data = nullptr;
    pool->buckets = 0;
    pool->count = pool->room = 0;
    pool->uses = 0;
    if (!reindex(pool)) {
        del_member(&pool_list, pool);
        std::free(pool);
        bufpool_err = BP_NO_MEMORY;
        return nullptr;
    }
    int added = expand_pool(pool, count);
    if (added < count) {
        shrink_pool(pool, added);
        del_member(&pool_list, pool);
        std::free(pool->table);
        std::free(pool->by_data);
        std::free(pool);
        bufpool_err = BP_NO_MEMORY;
        return nullptr;
    }
    return pool;
}

int expand_pool(buf_pool *pool, int n)
{
    if (!pool_live(pool))
        return 0;
    bufpool_err = BP_OK;
    int added = 0;
    for (; added < n; added++) {
        auto *buf = static_cast<blk_buf *>(std::malloc(sizeof(blk_buf) + pool->blksize));
        if (!buf) {
            bufpool_err = BP_NO_MEMORY;
            break;
        }
        buf->users = 0;
        buf->len = 0;
        buf->fh = -1;
        buf->blkno = -1;
        buf->dirty = 0;
        buf->checked = 0;
        buf->chain = nullptr;
        buf->used = 0;
        buf->data = reinterpret_cast<uint8_t *>(buf + 1);
        std::memset(buf->data, 0, pool->blksize);
        buf->prev = nullptr;
        buf->next = pool->head;
        if (pool->head)
            pool->head->prev = buf;
        else
            pool->tail = buf;
        pool->head = buf;
        pool->count++;
    }
    if (!reindex(pool)) {
        // No room for a larger table: give the new buffers back.
        // They stand first in the list.
        blk_buf *buf = pool->head;
        for (int i = 0; i < added; i++) {
            blk_buf *next = buf->next;
            unlink_buf(pool, buf);
            std::free(buf);
            pool->count--;
            buf = next;
        }
        bufpool_err = BP_NO_MEMORY;
        return 0;
    }
    return added;
}

int shrink_pool(buf_pool *pool, int n)
{
    if (!pool_live(pool))
        return 0;
    int removed = 0;
    for (; removed < n; removed++) {
        blk_buf *buf = lru_blk(pool);
        if (!buf)
            break;
        unlink_buf(pool, buf);
        std::free(buf);
        pool->count--;
    }
    reindex(pool); // smaller, or the old table, which serves as well
    bufpool_err = BP_OK;
    return removed;
}

int free_pool(buf_pool *pool)
{
    if (!pool_live(pool))
        return -1;
    bufpool_err = BP_OK;
    for (blk_buf *buf = pool->head, *next; buf; buf = next) {
        next = buf->next;
        if (buf->dirty && writeblk(buf->fh, buf->blkno, buf->len, buf->data) != 1)
            bufpool_err = BP_IO;
        std::free(buf);
    }
    // Files still open on the pool lose it for good, even should a later pool
    // be made at the same address.
    for (blk_file *file = blkfile_list; file; file = file->link)
        if (file->pool == pool)
            file->pool = nullptr;
    del_member(&pool_list, pool);
    usable_file = nullptr;
    std::free(pool->table);
    std::free(pool->by_data);
    std::free(pool);
    return bufpool_err == BP_OK ? 1 : -1;
}

blk_file *open_blks(const char *path, buf_pool *pool)
{
    if (!pool_live(pool))
        return nullptr;
    auto *file = static_cast<blk_file *>(std::malloc(sizeof(blk_file)));
    if (!file) {
        bufpool_err = BP_NO_MEMORY;
        return nullptr;
    }
    int fh = path ? dos_open(path) : -1;
    if (fh < 0 || fh > INT16_MAX)
        return fail_open(file, fh, BP_IO);
    uint8_t word[2];
    if (readblk(fh, 0, 2, word) != 1)
        return fail_open(file, fh, BP_IO);
    // Block 0 starts with the size word, so no sound block is shorter than it.
    int16_t blksize = size_word(word);
    if (blksize < 2)
        return fail_open(file, fh, BP_IO);
    if (pool->blksize < blksize)
        return fail_open(file, fh, BP_BLKSIZE);
    // Blocks come and go one at a time: the file service may cache them so.
    dos_block_size(fh, unsigned(blksize));
    file->fh = static_cast<int16_t>(fh);
    file->pool = pool;
    file->blksize = blksize;
    add_member(&blkfile_list, file);
    bufpool_err = BP_OK;
    return file;
}

int close_blks(blk_file *file)
{
    if (!is_member(&blkfile_list, file)) {
        bufpool_err = BP_NOT_FILE;
        return -1;
    }
    int result = flush_blks(file);
    int16_t code = bufpool_err;
    // After a failed flush the unwritten blocks are dropped with the handle:
    // they could only ever be written to whatever file gets the handle next.
    if (is_member(&pool_list, file->pool) && forget_buffers(file->pool, file->fh) && result == 1) {
        result = -1;
        code = BP_HELD;
    }
    if (!forget_file(file) && result == 1) {
        result = -1;
        code = BP_IO;
    }
    bufpool_err = code;
    return result;
}

void *get_blk(blk_file *file, int32_t blkno)
{
    if (!file_usable(file))
        return nullptr;
    bufpool_err = BP_OK;
    // The buffer used last holds the block more often than not (a node is read
    // again right after its header was looked at); being the most recently used,
    // it is the one find_blk would choose.
    blk_buf *buf = file->pool->tail;
    if (!buf || buf->fh != file->fh || buf->blkno != blkno)
        buf = find_blk(file->pool, file->fh, blkno);
    if (!buf) {
        buf = lru_blk(file->pool);
        if (!buf)
            return nullptr;
        bool checked = false;
        if (readblk_checked(file->fh, blkno, file->blksize, buf->data, &checked) != 1) {
            bufpool_err = BP_IO;
            return nullptr;
        }
        assign_buf(file, buf, blkno);
        buf->checked = checked ? 1 : 0;
    }
    buf->users++;
    touch_blk(file->pool, buf);
    return buf->data;
}

void *empty_blk(blk_file *file, int32_t blkno)
{
    if (!file_usable(file))
        return nullptr;
    bufpool_err = BP_OK;
    blk_buf *buf = lru_blk(file->pool);
    if (!buf)
        return nullptr;
    assign_buf(file, buf, blkno);
    buf->users++;
    std::memset(buf->data, 0, file->pool->blksize);
    touch_blk(file->pool, buf);
    return buf->data;
}

namespace {

// The buffer of a held block being given back, its hold taken off; null (with
// the code set) when the file cannot be used or the block is not one of its own.
blk_buf *give_back(blk_file *file, void *block)
{
    if (!file_usable(file))
        return nullptr;
    blk_buf *buf = held_buf(file, block);
    if (!buf) {
        bufpool_err = BP_NOT_FILE;
        return nullptr;
    }
    buf->users--;
    return buf;
}

} // namespace

int put_blk(blk_file *file, void *block, int write_now)
{
    blk_buf *buf = give_back(file, block);
    if (!buf)
        return -1;
    if (write_now) {
        if (write_through(file, buf) != 1) {
            // The buffer is newer than the disk now: keep it for a later write.
            buf->dirty = 1;
            bufpool_err = BP_IO;
            return -1;
        }
        buf->dirty = 0;
    } else {
        buf->dirty = 1;
    }
    touch_blk(file->pool, buf);
    bufpool_err = BP_OK;
    return 1;
}

int rlse_blk(blk_file *file, void *block)
{
    blk_buf *buf = give_back(file, block);
    if (!buf)
        return -1;
    touch_blk(file->pool, buf);
    bufpool_err = BP_OK;
    return 1;
}

int flush_blks(blk_file *file)
{
    bufpool_err = BP_OK;
    if (!file_usable(file))
        return -1;
    int result = 1;
    for (blk_buf *buf = file->pool->head; buf; buf = buf->next) {
        if (buf->fh != file->fh || !buf->dirty)
            continue;
        if (write_back(buf) == 1) {
            buf->dirty = 0;
        } else {
            bufpool_err = BP_IO;
            result = -1;
        }
    }
    // The blocks are the file service's now; a flush promises they are in the file.
    if (dos_commit(file->fh) != 0) {
        bufpool_err = BP_IO;
        result = -1;
    }
    return result;
}

void blk_mark_checked(blk_file *file, void *block)
{
    if (!file_usable(file))
        return;
    if (blk_buf *buf = held_buf(file, block)) {
        buf->checked = 1;
        if (!buf->dirty)
            remember_checked(buf);
    }
}

int blk_is_checked(blk_file *file, const void *block)
{
    if (!file_usable(file))
        return 0;
    const blk_buf *buf = held_buf(file, block);
    return buf && buf->checked ? 1 : 0;
}
