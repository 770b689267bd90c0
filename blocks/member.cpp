// Membership lists: intrusive singly linked lists of live handles. A member is
// any record whose first field is the pointer to the next member, and the list
// itself is a pointer variable, so the list variable and a member's first field
// are the same kind of slot. Slots are read and written with memcpy so that
// records of any type can share this code without aliasing one through another.
#include "blocks/blocks.h"

#include <cstring>

namespace {

void *slot_value(const void *slot)
{
    void *value;
    std::memcpy(&value, slot, sizeof value);
    return value;
}

void set_slot(void *slot, void *value) { std::memcpy(slot, &value, sizeof value); }

} // namespace

void add_member(void *list, void *rec)
{
    set_slot(rec, slot_value(list));
    set_slot(list, rec);
}

int is_member(const void *list, const void *rec)
{
    for (void *m = slot_value(list); m; m = slot_value(m))
        if (m == rec)
            return 1;
    return 0;
}

int del_member(void *list, void *rec)
{
    // slot is the list variable or the link of the member before m.
    for (void *slot = list, *m; (m = slot_value(slot)) != nullptr; slot = m) {
        if (m == rec) {
            set_slot(slot, slot_value(rec));
            set_slot(rec, nullptr);
            return 1;
        }
    }
    return 0;
}
