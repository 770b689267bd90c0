// imkindex_bulk: an index defined as imkindex defines it, then filled from its
// keys sorted instead of one insertion per record. The keys of the records, in
// file order, go into a sort area of bounded size; a full area is sorted and
// written as a run to a scratch file beside the index file (a file without a
// name, gone when it is closed); at the end the runs and the last area are
// merged and every key is appended at the tree's right edge (cbappend), so that
// the leaves fill left to right and no key descends from the root.
//
// Memory: the sort area (I_bulk_area, 1 MiB: entries from its front, their
// offsets from its back), which then holds the read buffers of the merge's R
// runs, 1 MiB / R bytes each; only when that is less than 4 KiB or the longest
// key, or a run could not be written, the merge has buffers of its own,
// max(4 KiB, longest key, 1 MiB / R) bytes each. While an area is sorted, a
// table of its keys' prefixes, 16 bytes an entry (at most 1.5 times the area).
//
// The keys may be gathered instead as the records are added (igather_keys):
// iaddrec hands each record's key to a sort area that spills runs the same way,
// and imkindex_bulk then only merges.
//
// Where the tree holds keys that sort after the new index's (an index of a
// higher number, free-space keys), or a run cannot be written (a full disk),
// the keys go in by insertion instead, still in key order: the result is the
// index imkindex makes.
#include "cbt/cbt.h"
#include "dos/bytes.h"
#include "dos/file.h"
#include "isam/isamint.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

long I_bulk_area = 1L << 20;

namespace {

long write_at(int fd, const void *buf, unsigned long count, long offset)
{
    return (long)::pwrite(fd, buf, count, (off_t)offset);
}

} // namespace

long (*I_bulk_pwrite)(int fd, const void *buf, unsigned long count, long offset) = write_at;

namespace {

// An entry of the sort area and of a run: the key's length (2 bytes), the
// record's address (4), the key's bytes.
constexpr int HEAD = 6;
constexpr long MERGE_AREA = 1L << 20;
constexpr long MIN_BUFFER = 4096;
constexpr unsigned WRITE_CHUNK = 64 * 1024;

struct entry {
    const uint8_t *key;
    int len;
    int32_t address;
};

entry entry_at(const uint8_t *p) { return {p + HEAD, (int)get_le16(p), (int32_t)get_le32(p + 2)}; }

// Key order as the tree has it: bytes by I_compare, then the address as a
// signed number.
bool before(const entry &a, const entry &b)
{
    int c = I_compare(a.key, a.len, b.key, b.len);
    return c != 0 ? c < 0 : a.address < b.address;
}

// A sorted run in the scratch file.
struct run {
    long start;
    long length;
};

// A run being read in the merge: a window of the file in its buffer.
struct run_reader {
    long next;    // file offset of the bytes after the buffer's
    long end;     // end of the run in the file
    size_t pos;   // the current entry in the buffer
    size_t fill;  // bytes in the buffer
    size_t first; // where the buffer begins in the merge's read area
};

struct bulk {
    isam_db *db;
    isam_index *index;
    uint8_t *area = nullptr; // the sort area: entries up, offsets down
    long size = 0;
    long used = 0;
    long count = 0;
    int fd = -1; // the scratch file; -1 until the first run
    long spilled = 0;
    std::vector<run> runs;
    bool spill_failed = false;
    bool gathering = false; // keys come from iaddrec, before the index has a tree
    bool lost = false;      // of a gathering: a run could not be written
    bool inserting = false; // keys go in by cbinsert from now on
    bool stopped = false;   // the tree failed: no more keys
    int16_t failure = 0;    // the code of the first key that did not go in

    void *slots = nullptr; // sort_area's table of prefixes, kept from area to area
    long slot_room = 0;    //   and the entries it has room for

    ~bulk()
    {
        std::free(slots);
        std::free(area);
        if (fd >= 0)
            ::close(fd);
    }
    uint32_t *offsets() { return reinterpret_cast<uint32_t *>(area + size) - count; }
};

void note_failure(bulk &b, int16_t code)
{
    if (b.failure == 0)
        b.failure = code;
}

// One key into the tree: appended while the keys come in order after the tree's,
// inserted once they do not. A key too long for the tree's blocks is left out
// as imkindex leaves it out; any other failure of the tree ends the fill.
void feed(bulk &b, const entry &given)
{
    if (b.stopped)
        return;
    cbt_tree *tree = b.index->tree;
    entry e = given;
    if (e.len > 0 && e.key[0] != (uint8_t)b.index->number) {
        // A gathered key, made before the index had its number.
        std::memcpy(I_db_key.buf, e.key, (size_t)e.len);
        I_db_key.buf[0] = (uint8_t)b.index->number;
        e.key = I_db_key.buf;
    }
    int r = -1;
    if (!b.inserting) {
        r = cbappend(tree, e.key, e.len, e.address, 1);
        if (r != 1 && cberrcode == CBE_ORDER)
            b.inserting = true;
    }
    if (b.inserting)
        r = cbinsert(tree, e.key, e.len, e.address, 1);
    if (r == 1)
        return;
    if (cberrcode == CBE_KEYLEN) {
        note_failure(b, IE_KEYLEN);
        return;
    }
    note_failure(b, IE_CBT);
    b.stopped = true;
}

// An entry of the sort with its key's first byte and the eight bytes after it
// as I_compare sees them (a to z upper-cased in a text key, plain bytes in a
// free-space key), most significant first and zero-padded. The first byte is
// the index's prefix, the same in every key of the area, so the eight bytes
// behind it are those that tell keys apart: when two keys of one first byte
// have prefixes that differ, so do the keys, the same way, and only equal
// prefixes need the full comparison.
struct sort_slot {
    uint64_t prefix;
    uint32_t offset;
    uint8_t first;
    bool binary;
};

sort_slot slot_of(const uint8_t *area, uint32_t offset)
{
    const entry e = entry_at(area + offset);
    const bool binary = e.len > 0 && (e.key[0] == I_pfx_offset || e.key[0] == I_pfx_size);
    uint64_t prefix = 0;
    for (int i = 1; i <= 8; i++) {
        uint8_t c = i < e.len ? e.key[i] : 0;
        if (!binary && c >= 'a' && c <= 'z')
            c = uint8_t(c - 'a' + 'A');
        prefix = prefix << 8 | c;
    }
    return {prefix, offset, e.len > 0 ? e.key[0] : uint8_t(0), binary};
}

void sort_area(bulk &b)
{
    uint32_t *offs = b.offsets();
    const uint8_t *area = b.area;
    auto by_key = [area](uint32_t x, uint32_t y) {
        return before(entry_at(area + x), entry_at(area + y));
    };
    if (b.slot_room < b.count) {
        std::free(b.slots);
        b.slot_room = 0;
        b.slots = std::malloc(sizeof(sort_slot) * (size_t)b.count);
        if (b.slots)
            b.slot_room = b.count;
    }
    auto *slots = static_cast<sort_slot *>(b.slots);
    if (!slots) { // no room for the prefixes: the same order, compared in full
        std::sort(offs, offs + b.count, by_key);
        return;
    }
    for (long i = 0; i < b.count; i++)
        slots[i] = slot_of(area, offs[i]);
    // A text key and a free-space key are told apart by I_compare alone, which
    // folds or not by the left key's kind.
    std::sort(slots, slots + b.count, [&](const sort_slot &x, const sort_slot &y) {
        if (x.binary == y.binary && x.first == y.first && x.prefix != y.prefix)
            return x.prefix < y.prefix;
        return by_key(x.offset, y.offset);
    });
    for (long i = 0; i < b.count; i++)
        offs[i] = slots[i].offset;
}

// The scratch file beside the index file: unnamed where the file system allows
// it, else named for a moment and removed at once. -1 when it cannot be made.
int open_scratch(const isam_db *db)
{
    char host[DOS_PATH_MAX + 64];
    if (!db->index_name || dos_host_path(db->index_name, host, sizeof host) != 0)
        return -1;
    char *slash = std::strrchr(host, '/');
    if (!slash)
        return -1;
    *slash = '\0';
    const std::string dir = host[0] ? host : "/";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = dir + "/.kestro-sort-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.c_str());
    return fd;
}

bool write_all(bulk &b, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const long w = I_bulk_pwrite(b.fd, p, n, b.spilled);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
        b.spilled += w;
    }
    return true;
}

// The sorted area as one run of the scratch file: true, or false when it cannot
// be written (the file's earlier runs stay as they were).
bool spill(bulk &b)
{
    if (b.spill_failed)
        return false;
    if (b.fd < 0 && (b.fd = open_scratch(b.db)) < 0) {
        b.spill_failed = true;
        return false;
    }
    const long start = b.spilled;
    std::vector<uint8_t> out;
    out.reserve(WRITE_CHUNK + HEAD + (size_t)I_key_limit());
    const uint32_t *offs = b.offsets();
    for (long i = 0; i < b.count; i++) {
        const uint8_t *p = b.area + offs[i];
        out.insert(out.end(), p, p + HEAD + get_le16(p));
        if ((out.size() >= WRITE_CHUNK || i + 1 == b.count) &&
            !write_all(b, out.data(), out.size())) {
            b.spilled = start;
            b.spill_failed = true;
            return false;
        }
        if (out.size() >= WRITE_CHUNK)
            out.clear();
    }
    b.runs.push_back({start, b.spilled - start});
    return true;
}

// A gathering's area made a build's once it has spilled GATHER_RUNS runs (64 MiB
// of keys by default): up to there the merge reads its runs through 1 MiB of
// buffers whatever their number, beyond it each run costs the merge 4 KiB, and
// the runs stay as few as a build's and a few. Where there is no memory for the
// larger area, the small one stays.
constexpr size_t GATHER_RUNS = 256;

// A sort area's bytes for a wish of bytes: at least the longest entry with its
// offset, in whole words (the offsets lie at its back).
long area_bytes(long bytes)
{
    const long longest = HEAD + I_key_limit() + 2 * (long)sizeof(uint32_t) + 3;
    return std::max(bytes, longest) & ~(long)(sizeof(uint32_t) - 1);
}

void grow_gathering(bulk &b)
{
    const long size = area_bytes(I_bulk_area);
    if (!b.gathering || b.runs.size() < GATHER_RUNS || b.size >= size)
        return;
    void *larger = std::malloc((size_t)size);
    if (!larger)
        return;
    std::free(b.area);
    b.area = static_cast<uint8_t *>(larger);
    b.size = size;
}

// The full area sorted and made a run; when no run can be written, its keys go
// into the tree at once, by insertion (the runs already written come later).
void flush_area(bulk &b)
{
    if (b.count == 0)
        return;
    sort_area(b);
    if (!spill(b) && b.gathering) {
        b.lost = true; // the index is filled from the data file instead
    } else if (b.spill_failed) {
        b.inserting = true;
        const uint32_t *offs = b.offsets();
        for (long i = 0; i < b.count; i++)
            feed(b, entry_at(b.area + offs[i]));
    }
    b.used = 0;
    b.count = 0;
    grow_gathering(b);
}

void add_key(bulk &b, const uint8_t *key, int len, int32_t address)
{
    const long need = HEAD + len + (long)sizeof(uint32_t);
    if (b.used + need + (long)sizeof(uint32_t) * b.count > b.size)
        flush_area(b);
    uint8_t *p = b.area + b.used;
    put_le16(p, (uint16_t)len);
    put_le32(p + 2, (uint32_t)address);
    std::memcpy(p + HEAD, key, (size_t)len);
    b.count++;
    b.offsets()[0] = (uint32_t)b.used;
    b.used += HEAD + len;
}

// Refill a run's buffer so that it holds its whole current entry; false at the
// run's end or when the file cannot be read.
bool ready(bulk &b, run_reader &r, uint8_t *bufs, size_t cap)
{
    uint8_t *buf = bufs + r.first;
    auto whole = [&] {
        return r.pos + HEAD <= r.fill && r.pos + HEAD + get_le16(buf + r.pos) <= r.fill;
    };
    if (whole())
        return true;
    std::memmove(buf, buf + r.pos, r.fill - r.pos);
    r.fill -= r.pos;
    r.pos = 0;
    while (!whole() && r.next < r.end) {
        const size_t want = std::min<long>((long)(cap - r.fill), r.end - r.next);
        const ssize_t got = ::pread(b.fd, buf + r.fill, want, (off_t)r.next);
        if (got <= 0)
            return false;
        r.fill += (size_t)got;
        r.next += got;
    }
    return whole();
}

// Merge the runs and the sorted area into the tree in key order. When every key
// is in the runs, the sort area's memory holds their buffers (while each still
// takes the longest entry). 1, or -1 when a run cannot be read back (IE_IO).
int merge(bulk &b)
{
    const size_t nruns = b.runs.size();
    const size_t longest = (size_t)HEAD + (size_t)I_key_limit();
    const size_t share = nruns ? (size_t)b.size / nruns : 0;
    const bool in_area =
        b.count == 0 && nruns > 0 && share >= std::max((size_t)MIN_BUFFER, longest);
    const size_t cap = in_area ? share
                               : std::max({(size_t)MIN_BUFFER, longest,
                                           (size_t)(MERGE_AREA / (long)(nruns ? nruns : 1))});
    std::vector<uint8_t> own(in_area ? 0 : nruns * cap);
    uint8_t *bufs = in_area ? b.area : own.data();
    std::vector<run_reader> readers(nruns);
    for (size_t i = 0; i < nruns; i++)
        readers[i] = {b.runs[i].start, b.runs[i].start + b.runs[i].length, 0, 0, i * cap};
    const uint32_t *offs = b.offsets();
    long area_next = 0;

    // The sources with an entry left: runs 0 .. nruns - 1, and nruns for the area.
    std::vector<size_t> live;
    live.reserve(nruns + 1);
    for (size_t i = 0; i < nruns; i++) {
        if (ready(b, readers[i], bufs, cap))
            live.push_back(i);
        else if (readers[i].next < readers[i].end || readers[i].fill != readers[i].pos)
            return I_fail(IE_IO);
    }
    if (b.count > 0)
        live.push_back(nruns);
    auto current = [&](size_t s) {
        if (s == nruns)
            return entry_at(b.area + offs[area_next]);
        const run_reader &r = readers[s];
        return entry_at(bufs + r.first + r.pos);
    };
    // A heap of the sources by their current entry, the least on top.
    auto later = [&](size_t x, size_t y) { return before(current(y), current(x)); };
    std::make_heap(live.begin(), live.end(), later);
    while (!live.empty() && !b.stopped) {
        std::pop_heap(live.begin(), live.end(), later);
        const size_t s = live.back();
        const entry e = current(s);
        feed(b, e);
        bool more;
        if (s == nruns) {
            more = ++area_next < b.count;
        } else {
            run_reader &r = readers[s];
            r.pos += HEAD + (size_t)e.len;
            more = ready(b, r, bufs, cap);
            if (!more && (r.next < r.end || r.fill != r.pos))
                return I_fail(IE_IO);
        }
        if (more)
            std::push_heap(live.begin(), live.end(), later);
        else
            live.pop_back();
    }
    return 1;
}

// The data file seen through one large window, read as a walk in file order
// reaches it.
struct window {
    int fd;
    int64_t at = -1;
    long len = 0;
    std::vector<uint8_t> bytes;
};
constexpr unsigned WINDOW = 64 * 1024;

// The count bytes at address, or null where the file does not hold them all.
const uint8_t *bytes_at(window &w, int64_t address, long count)
{
    if (address >= w.at && address + count <= w.at + w.len)
        return w.bytes.data() + (address - w.at);
    if (address > INT32_MAX)
        return nullptr;
    const unsigned want = (unsigned)std::max<long>(WINDOW, count);
    if (w.bytes.size() < want)
        w.bytes.resize(want);
    const int got = dos_pread(w.fd, w.bytes.data(), want, (int32_t)address);
    w.at = address;
    w.len = got < 0 ? 0 : got;
    return count <= w.len ? w.bytes.data() : nullptr;
}

// Every record's key into the sort area, in file order: the slots the Physical
// Index's walk steps on (a length word of 0 or more is a record, a negative one a
// free area to step over; the walk ends where no length word can be read, or at
// a slot the file ends inside), read
// in large blocks instead of two reads a record. The Physical Index ends past the
// last slot, where its own walk leaves it.
int collect(bulk &b)
{
    isam_index *physical = ihandle(b.db, iphysical);
    if (!physical)
        return -1;
    const int16_t nfields = b.db->nfields;
    // Only the fields up to the index's last key field are split: the key needs
    // no others.
    int16_t split = 0;
    for (int16_t i = 0; i < b.index->nkeyfields; i++)
        split = std::max<int16_t>(split, int16_t(b.index->keyfields[i] + 1));
    split = std::min(split, nfields);
    std::vector<char> text(I_SLOT_MAX + 1);
    std::vector<char *> values((size_t)nfields + 1);
    window w{b.db->data_fd, -1, 0, {}};
    int32_t count = 0;
    int32_t at = b.db->first_rec;
    const int32_t length = dos_seek(b.db->data_fd, 0, DOS_SEEK_END);
    for (;;) {
        const uint8_t *p = bytes_at(w, at, 2);
        if (!p)
            break;
        const int16_t word = (int16_t)get_le16(p);
        // A slot the file ends inside (a torn tail) ends the walk, as it ends
        // the Physical Index's.
        if (length < 0 || int64_t{at} + 2 + (word < 0 ? -int32_t{word} : int32_t{word}) > length)
            break;
        if (word >= 0) {
            const uint8_t *body = bytes_at(w, int64_t{at} + 2, word);
            int len = -1;
            if (!body) {
                isam_errno = IE_IO; // as the record's fetch fails
            } else {
                std::memcpy(text.data(), body, (size_t)word);
                text[(size_t)word] = '\0';
                I_splitrec(text.data(), word, values.data(), split);
                len = I_mkkey(b.index, const_cast<const char **>(values.data()), I_db_key.buf,
                              I_key_limit());
            }
            if (len < 0)
                note_failure(b, isam_errno);
            else
                add_key(b, I_db_key.buf, len, at);
            count++;
            if (I_progress)
                I_progress(count);
        }
        const int64_t next = int64_t{at} + 2 + (word < 0 ? -int32_t{word} : int32_t{word});
        if (next > INT32_MAX)
            break;
        at = (int32_t)next;
    }
    physical->state = -3;
    physical->cur_rec = count > 0 ? at : 0;
    return 1;
}

// The sort area allocated, of bytes bytes or the longest entry: 1, or -1
// (IE_NOMEM).
int make_area(bulk &b, long bytes)
{
    b.size = area_bytes(bytes);
    b.area = static_cast<uint8_t *>(std::malloc((size_t)b.size));
    return b.area ? 1 : I_fail(IE_NOMEM);
}

// The keys sorted into the tree: the last area sorted and, once keys went to the
// scratch file, made a run too, its memory then serving the merge.
int sort_and_merge(bulk &b)
{
    sort_area(b);
    // Once keys went to the scratch file, the last area goes there too, and its
    // memory serves the merge.
    if (!b.runs.empty() && b.count > 0 && spill(b)) {
        b.used = 0;
        b.count = 0;
    }
    if (merge(b) != 1)
        return -1;
    if (b.failure != 0)
        return I_fail((isam_error)b.failure);
    return 1;
}

int fill(bulk &b)
{
    if (make_area(b, I_bulk_area) != 1 || collect(b) != 1)
        return -1;
    return sort_and_merge(b);
}

// ---- Keys gathered as records are added (igather_keys)

// A gathered key's first byte until the index is defined and has its number:
// every key of the gathering has it, so the keys sort as they would with the
// number, which feed puts in their place.
constexpr uint8_t GATHER_PREFIX = 1;
// A gathering's sort area: a quarter of a build's (256 KiB), since it is held while
// the records go in (with the memory of whatever adds them); its runs are merged
// through buffers of the merge's own.
constexpr long GATHER_SHARE = 4;

// The gathering under way (one at a time): the database, the key fields, an
// index record standing for the index to come (its number and key fields, for
// I_mkkey), the sort area and runs, and the records gathered.
struct gathering {
    isam_db *db = nullptr;
    std::vector<int16_t> keyfields;
    isam_index probe{};
    bulk b{};
    int32_t records = 0;
};
gathering *gathered = nullptr;

void drop_gathering()
{
    delete gathered;
    gathered = nullptr;
}

// The gathering of db, when it is for index's key fields and whole: every record
// of the data file gathered, none lost.
gathering *gathering_for(isam_db *db, const isam_index *index)
{
    gathering *g = gathered;
    if (!g || g->db != db || g->b.lost || db->data_end < 0 ||
        g->keyfields !=
            std::vector<int16_t>(index->keyfields, index->keyfields + index->nkeyfields))
        return nullptr;
    return g;
}

// The index filled from the keys gathered, with the end state a fill from the data
// file leaves (the Physical Index past the last record, I_progress once a record).
int fill_gathered(gathering &g, isam_db *db, isam_index *index)
{
    isam_index *physical = ihandle(db, iphysical);
    if (!physical)
        return -1;
    g.b.index = index;
    g.b.gathering = false;
    for (int32_t n = 1; I_progress && n <= g.records; n++)
        I_progress(n);
    physical->state = -3;
    physical->cur_rec = g.records > 0 ? db->data_end : 0;
    return sort_and_merge(g.b);
}

} // namespace

int igather_keys(isam_db *db, const char **fields)
{
    isam_errno = IE_OK;
    drop_gathering();
    if (!I_db_valid(db))
        return I_fail(IE_BADDB);
    // Only from the first record on: the gathering is then every record's.
    const int32_t length = dos_seek(db->data_fd, 0, DOS_SEEK_END);
    if (length < 0 || length != db->first_rec || (db->data_end != -1 && db->data_end != length))
        return I_fail(IE_NOTALLOWED);
    try {
        auto *g = new gathering;
        gathered = g;
        g->db = db;
        for (int i = 0; fields && fields[i]; i++) {
            int16_t k = 0;
            while (k < db->nfields && !I_same_name(db->field_names[k], fields[i]))
                k++;
            if (k == db->nfields) {
                drop_gathering();
                return I_fail(IE_NOFIELD);
            }
            g->keyfields.push_back(k);
        }
        g->probe.number = GATHER_PREFIX;
        g->probe.nkeyfields = (int16_t)g->keyfields.size();
        g->probe.keyfields = g->keyfields.data();
        g->b.db = db;
        g->b.index = &g->probe;
        g->b.gathering = true;
    } catch (const std::bad_alloc &) {
        drop_gathering();
        return I_fail(IE_NOMEM);
    }
    if (make_area(gathered->b, I_bulk_area / GATHER_SHARE) != 1) {
        drop_gathering();
        return -1;
    }
    return 1;
}

void I_gather(isam_db *db, const char **values, int32_t address)
{
    gathering *g = gathered;
    if (!g || g->db != db || g->b.lost)
        return;
    const int16_t code = isam_errno; // the record's addition goes on with its own
    const int len = I_mkkey(&g->probe, values, I_db_key.buf, I_key_limit());
    try {
        if (len < 0)
            note_failure(g->b, isam_errno);
        else
            add_key(g->b, I_db_key.buf, len, address);
    } catch (const std::bad_alloc &) {
        g->b.lost = true;
    }
    g->records++;
    isam_errno = code;
}

void I_gather_lost(isam_db *db)
{
    if (gathered && gathered->db == db)
        gathered->b.lost = true;
}

void I_gather_end(isam_db *db)
{
    if (gathered && gathered->db == db)
        drop_gathering();
}

int I_bulkfill(isam_db *db, isam_index *index)
{
    try {
        if (gathering *g = gathering_for(db, index)) {
            const int result = fill_gathered(*g, db, index);
            drop_gathering();
            return result;
        }
        bulk b;
        b.db = db;
        b.index = index;
        return fill(b);
    } catch (const std::bad_alloc &) {
        drop_gathering();
        return I_fail(IE_NOMEM);
    }
}

int imkindex_bulk(isam_db *db, const char *name, const char **fields)
{
    isam_index *index;
    if (I_define_index(db, name, fields, &index) != 1)
        return -1;
    int result = I_bulkfill(db, index);
    if (result == 1 && ifindhead(db, index) == -1)
        result = -1;
    return result;
}
