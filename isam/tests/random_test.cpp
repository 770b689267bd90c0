// A randomized run against an in-memory model: records added (random values, some
// null, some long), indexes defined before and after, records given up to make free
// space that later records fill, and every index walked against the model.
// ISAM_RANDOM_SEED and ISAM_RANDOM_COUNT (operations) steer it.
#include "isam/checkdb.h"
#include "isam/tests/isam_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>

namespace {

using values_t = std::vector<std::optional<std::string>>;

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// not the fallback, since strtol finds no digits to read.
long env_number(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

const char *fields[] = {"name", "path", "note", "blob", nullptr};
const char *name_field[] = {"name", nullptr};
// The spelling differs from the field list on purpose of the lookup: "PATH" and "Name" must find
// path and name whatever their case. The key takes path first, then name.
const char *path_name_fields[] = {"PATH", "Name", nullptr};
const char *note_field[] = {"note", nullptr};

class RandomTest : public IsamTest {
  protected:
    std::mt19937 rng;
    isam_db *db = nullptr;
    std::map<int32_t, values_t> model; // address -> values
    std::vector<int32_t> addresses;    // the model's addresses, for picking one

    // Every random choice goes through this one generator, so adding, dropping or reordering a
    // call changes the rest of the run for a given seed. The standard leaves the distribution's
    // algorithm open, so a seed repeats a run only with the same standard library.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

    // One value in ten is null, and a length of 0 gives an empty one. Both read back as "", but
    // they are different input to iaddrec.
    std::optional<std::string> text(int max_len)
    {
        if (pick(0, 9) == 0)
            return std::nullopt;
        static const char letters[] = "abcABC.xyzXYZ_0";
        std::string s(pick(0, max_len), ' ');
        // sizeof counts the closing NUL: 16 for these 15 letters, so the highest index drawn is
        // 14.
        for (char &c : s)
            c = letters[pick(0, sizeof letters - 2)];
        return s;
    }

    values_t random_values()
    {
        // One record in twenty may have a blob of up to 8000 characters. Path and name stay at 300
        // and 12 at most, which keeps their joint key under the 484 bytes that fit a 512-byte
        // block.
        int blob = pick(0, 19) == 0 ? 8000 : 30;
        return {text(12), text(pick(0, 3) == 0 ? 300 : 20), text(40), text(blob)};
    }

    // The pointers lead into the strings of v, so v must stay alive and unchanged while they are
    // in use.
    static void pointers(const values_t &v, const char **values)
    {
        for (int i = 0; i < 4; i++)
            values[i] = v[i] ? v[i]->c_str() : nullptr;
    }

    int32_t add(const values_t &v)
    {
        const char *values[4];
        pointers(v, values);
        isam_index *physical = ihandle(db, iphysical);
        EXPECT_EQ(iaddrec(db, physical, values), 1) << isam_errno;
        // Passing the Physical Index makes cur_rec the new record's address. That may be a slot
        // given up earlier, which remove_random has taken out of both containers, so it is listed
        // again here.
        if (model.count(physical->cur_rec) == 0)
            addresses.push_back(physical->cur_rec);
        model[physical->cur_rec] = v;
        return physical->cur_rec;
    }

    void remove_random()
    {
        if (addresses.empty())
            return;
        size_t i = (size_t)pick(0, (int)addresses.size() - 1);
        int32_t address = addresses[i];
        // The last address fills the gap, which avoids shifting the rest; the order of this list
        // does not matter.
        addresses[i] = addresses.back();
        addresses.pop_back();
        ASSERT_EQ(remove_record(db, address), 1);
        model.erase(address);
    }

    // No index handle is kept across the close: add and scan_all look theirs up again in the new
    // db.
    void reopen()
    {
        ASSERT_EQ(iclose_db(db), 1);
        db = iopen_db(dbname("random"));
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(isam_errno, 0);
    }

    // The model's records in the order index must give them.
    std::vector<int32_t> expected_order(isam_index *index)
    {
        std::vector<std::pair<std::vector<uint8_t>, int32_t>> keys;
        for (const auto &[address, v] : model) {
            if (index->number == 0) { // file order
                keys.push_back({{}, address});
                continue;
            }
            const char *values[4];
            pointers(v, values);
            uint8_t buf[512];
            int len = I_mkkey(index, values, buf, sizeof buf);
            keys.push_back({std::vector<uint8_t>(buf, buf + len), address});
        }
        // Keys that compare equal are ordered by address, as the tree must give them. The Physical
        // Index's keys are all empty here, so the address alone decides.
        std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
            int c =
                I_compare(a.first.data(), (int)a.first.size(), b.first.data(), (int)b.first.size());
            return c != 0 ? c < 0 : a.second < b.second;
        });
        std::vector<int32_t> order;
        for (const auto &k : keys)
            order.push_back(k.second);
        return order;
    }

    void scan_all()
    {
        static char buffer[32767];
        char *vector[5];
        for (isam_index *index = db->indexes; index; index = index->link) {
            std::vector<int32_t> order = expected_order(index);
            size_t n = 0;
            int got;
            for (got = ifindhead(db, index); got == 1; got = ifindnext(db, index), n++) {
                ASSERT_LT(n, order.size()) << index->name;
                // Only the Physical Index has its address in cur_rec; for the others the tree's
                // cursor supplies it.
                int32_t address = index->cur_rec;
                if (index->number != 0) {
                    ASSERT_EQ(cbcurr(index->tree, &address), 1);
                }
                ASSERT_EQ(address, order[n]) << index->name << " at " << n;
                ASSERT_EQ(igetrec(db, index, vector, buffer, sizeof buffer), 1);
                // The address has just matched an entry of order, so this lookup finds a record
                // and never inserts one.
                const values_t &v = model[address];
                for (int i = 0; i < 4; i++)
                    ASSERT_EQ(vector[i], v[i] ? *v[i] : "") << index->name << " field " << i;
            }
            ASSERT_EQ(got, -3) << index->name;
            // The walk must also reach the model's last record; a short one would pass the checks
            // inside the loop.
            ASSERT_EQ(n, order.size()) << index->name;
        }
    }
};

TEST_F(RandomTest, AgainstAModel)
{
    long seed = env_number("ISAM_RANDOM_SEED", 1);
    long count = env_number("ISAM_RANDOM_COUNT", 1500);
    rng.seed((unsigned)seed);
    SCOPED_TRACE("ISAM_RANDOM_SEED=" + std::to_string(seed));

    db = icreate_db(dbname("random"), 512, fields);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(imkindex(db, "NAME", name_field), 1);

    // At least 1, because it is a divisor below. With 1500 operations it is 150, so the checks
    // come after operations 149, 299 and so on.
    long checkpoint = count / 10 > 0 ? count / 10 : 1;
    for (long op = 0; op < count; op++) {
        // Of 1000 draws, 650 add, 345 remove and 5 reopen, so the database grows while slots keep
        // being freed.
        int what = pick(0, 999);
        if (what < 650)
            add(random_values());
        else if (what < 995)
            remove_random();
        else
            reopen();
        // By now there are records, so the index is built from them, while NAME was defined on an
        // empty database. With 1500 operations the two later indexes come at 500 and 1000.
        if (op == count / 3) {
            ASSERT_EQ(imkindex(db, "PATHNAME", path_name_fields), 1);
        }
        if (op == 2 * count / 3) {
            ASSERT_EQ(imkindex(db, "note", note_field), 1);
        }
        // A failed ASSERT in a helper returns from that helper only; without this the run would go
        // on with a model that no longer matches.
        if (HasFatalFailure())
            return;
        if (op % checkpoint == checkpoint - 1) {
            scan_all();
            ASSERT_EQ(isam_check(db), "");
        }
    }
    scan_all();
    ASSERT_EQ(isam_check(db), "");
    // The same checks once more on what the files give after a close.
    reopen();
    scan_all();
    ASSERT_EQ(isam_check(db), "");
}

} // namespace
