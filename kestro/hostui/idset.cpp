// The compact set of files by device and inode (see idset.h): linear probing
// over a power-of-two table of inode numbers, one table per device.
#include "kestro/hostui/idset.h"

namespace {

constexpr size_t FIRST_SLOTS = 64;

size_t home_of(uint64_t ino, size_t mask)
{
    // Fibonacci hashing: the high half of the product, which every bit of the
    // inode number reaches.
    return size_t((ino * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

// The slot that holds ino, or the free slot where it would go.
size_t probe(const std::vector<uint64_t> &slots, uint64_t ino)
{
    const size_t mask = slots.size() - 1;
    size_t at = home_of(ino, mask);
    while (slots[at] != 0 && slots[at] != ino)
        at = (at + 1) & mask;
    return at;
}

bool holds(const id_device &d, uint64_t ino)
{
    if (ino == 0)
        return d.has_zero;
    return !d.slots.empty() && d.slots[probe(d.slots, ino)] == ino;
}

const id_device *find_device(const id_set &s, uint64_t dev)
{
    if (s.last < s.devices.size() && s.devices[s.last].dev == dev)
        return &s.devices[s.last];
    for (const id_device &d : s.devices)
        if (d.dev == dev)
            return &d;
    return nullptr;
}

id_device &device_of(id_set &s, uint64_t dev)
{
    if (const id_device *d = find_device(s, dev)) {
        s.last = size_t(d - s.devices.data());
    } else {
        s.devices.emplace_back();
        s.devices.back().dev = dev;
        s.last = s.devices.size() - 1;
    }
    return s.devices[s.last];
}

// Twice the slots (FIRST_SLOTS at first), the members put in again.
void grow(id_device &d)
{
    std::vector<uint64_t> bigger(d.slots.empty() ? FIRST_SLOTS : 2 * d.slots.size(), 0);
    for (uint64_t ino : d.slots)
        if (ino != 0)
            bigger[probe(bigger, ino)] = ino;
    d.slots.swap(bigger);
}

} // namespace

bool id_insert(id_set &s, uint64_t dev, uint64_t ino)
{
    id_device &d = device_of(s, dev);
    if (holds(d, ino))
        return false;
    if (ino == 0) {
        d.has_zero = true;
    } else {
        if (4 * (d.used + 1) > 3 * d.slots.size())
            grow(d);
        d.slots[probe(d.slots, ino)] = ino;
        d.used++;
    }
    s.members++;
    return true;
}

bool id_contains(const id_set &s, uint64_t dev, uint64_t ino)
{
    const id_device *d = find_device(s, dev);
    return d && holds(*d, ino);
}
