// The catalogue's schema (seven fields and the index DSN; the host interface's
// two more fields and the index FOLD) and the reader that goes through a
// catalogue in the order of an index, record by record.
#include "kestro/catalogue.h"

#include "cbt/cbt.h"
#include "isam/isam.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <nettle/hmac.h>
#include <nettle/sha2.h>
#include <unistd.h>

namespace {

constexpr int16_t REC_AREA_SIZE = INT16_MAX; // holds the longest record a data file frames

const char *dos_fields[] = {"dsn", "size", "date", "time", "attr", "path", "Comments", nullptr};
const char *host_fields[] = {"dsn",  "size",     "date", "time", "attr",
                             "path", "Comments", "fold", "host", nullptr};
const char *host_v1_fields[] = {"fold", "name", "type",  "dir",  "size", "mtime",
                                "dev",  "ino",  "nlink", "hash", nullptr};
const char *dsn_fields[] = {"dsn", nullptr};
const char *fold_fields[] = {"fold", nullptr};

// The record manager may rewrite the name it is given ("/" to "\"): it gets a copy.
std::vector<char> name_copy(const char *name)
{
    return std::vector<char>(name, name + std::strlen(name) + 1);
}

int count_fields(isam_db *db)
{
    int n = 0;
    if (char **names = igetfldnames(db))
        while (names[n])
            n++;
    return n;
}

// Records of the data file, in file order.
long count_records(isam_db *db)
{
    int32_t n = 0;
    return icountrecs(db, &n) == 1 ? n : 0;
}

// The record manager reports every failure of the tree library as its own
// IE_CBT; a tree the library found damaged is told as the damaged index it is.
int16_t walk_error()
{
    if (isam_errno == IE_CBT && cberrcode == CBE_DAMAGED)
        return IE_CORRUPT;
    return isam_errno;
}

} // namespace

const char *record_area::field(int i) const
{
    if (i < 0 || size_t(i) + 1 >= fields.size() || !fields[i])
        return "";
    return fields[i];
}

isam_db *catalogue_create(const char *name, bool host, isam_index **dsn)
{
    std::vector<char> copy = name_copy(name);
    isam_db *db = icreate_db(copy.data(), 512, host ? host_fields : dos_fields);
    if (!db)
        return nullptr;
    if (imkindex(db, "DSN", dsn_fields) != 1 || (host && imkindex(db, "FOLD", fold_fields) != 1)) {
        int16_t why = isam_errno; // the close clears it; the caller reports it
        iclose_db(db);
        isam_errno = why;
        return nullptr;
    }
    *dsn = ihandle(db, "DSN");
    return db;
}

isam_db *catalogue_create_host(const char *name)
{
    std::vector<char> copy = name_copy(name);
    isam_db *db = icreate_db(copy.data(), 512, host_v1_fields);
    // FOLD's keys are gathered and sorted as the records go in (by the storing
    // thread, during the walk); without a gathering the index reads them back.
    if (db)
        igather_keys(db, fold_fields);
    return db;
}

int catalogue_index_host(isam_db *db) { return imkindex_bulk(db, "FOLD", fold_fields); }

bool catalogue_is_host(isam_db *db)
{
    char **names = db ? igetfldnames(db) : nullptr;
    if (!names)
        return false;
    for (int i = 0; i < HOST_FIELDS_V1; i++)
        if (!names[i] || std::strcmp(names[i], host_v1_fields[i]) != 0)
            return false;
    // Format 1 ends there; format 2 has the field hash too.
    if (!names[HOST_FIELDS_V1])
        return true;
    return std::strcmp(names[HOST_FIELDS_V1], host_v1_fields[HOST_FIELDS_V1]) == 0 &&
           names[HOST_FIELDS] == nullptr;
}

std::string catalogue_host_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

namespace {

// The id of a machine-id file: 32 lower-case hex digits and a newline, or "".
std::string read_machine_id(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return "";
    char text[34] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 32 || (n > 32 && text[32] != '\n'))
        return "";
    for (int i = 0; i < 32; i++)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return "";
    return std::string(text, 32);
}

// The machine's id as a catalogue records it: the machine-id file is a secret
// of the machine (it must not leave it in the clear), so what is stored is an
// HMAC-SHA-256 keyed with its 16 bytes over this program's own fixed 16 bytes,
// cut to 16 bytes: the same on every run of one machine, different on another,
// and telling nothing of the id itself.
std::string app_specific_id(const std::string &hex_id)
{
    static constexpr uint8_t kestro_app_id[16] = {0x5d, 0x49, 0x5e, 0x74, 0x73, 0x6d, 0x52, 0xca,
                                                  0x4f, 0xbc, 0x44, 0x47, 0x27, 0x4e, 0xca, 0x15};
    const auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    uint8_t key[16];
    for (size_t i = 0; i < sizeof key; i++)
        key[i] = uint8_t(nibble(hex_id[2 * i]) << 4 | nibble(hex_id[2 * i + 1]));
    struct hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, sizeof key, key);
    hmac_sha256_update(&ctx, sizeof kestro_app_id, kestro_app_id);
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof digest, digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

} // namespace

std::string catalogue_machine_id()
{
    static const std::string id = [] {
        std::string got = read_machine_id("/etc/machine-id");
        if (got.empty())
            got = read_machine_id("/var/lib/dbus/machine-id");
        return got.empty() ? got : app_specific_id(got);
    }();
    return id;
}

bool catalogue_this_machine(const std::string &host, const std::string &id)
{
    if (host != catalogue_host_name())
        return false;
    const std::string here = catalogue_machine_id();
    return id.empty() || here.empty() || id == here;
}

bool catalogue_fields_known(const std::vector<std::string> &names)
{
    const auto begins_with = [&](const char *const *fields, size_t n) {
        if (names.size() < n)
            return false;
        for (size_t i = 0; i < n; i++)
            if (names[i] != fields[i])
                return false;
        return true;
    };
    // The host formats: 1, and 2 with the field hash; a catalogue of DOS fields.
    if (begins_with(host_v1_fields, HOST_FIELDS_V1))
        return names.size() == HOST_FIELDS_V1 ||
               (names.size() == HOST_FIELDS && begins_with(host_v1_fields, HOST_FIELDS));
    return begins_with(dos_fields, CATALOGUE_FIELDS);
}

int catalogue_open(catalogue_reader *r, const char *name, const char *index_name, long records)
{
    std::vector<char> copy = name_copy(name);
    *r = catalogue_reader();
    r->db = iopen_db(copy.data());
    // The reason of a failure, before the calls below set the code again.
    r->error = r->db ? int16_t(IE_OK) : isam_errno;
    r->index = r->db ? ihandle(r->db, index_name) : nullptr;
    if (r->db && !r->index)
        r->error = isam_errno;
    // Vectors for every field the database has, and never fewer than the
    // catalogue's, so a database of another shape reads safely.
    r->nfields = count_fields(r->db);
    if (r->nfields < CATALOGUE_FIELDS)
        r->nfields = CATALOGUE_FIELDS;
    if (!r->db || !r->index)
        return -1;
    r->records = records >= 0 ? records : count_records(r->db);
    return 1;
}

void catalogue_area(const catalogue_reader *r, record_area *area)
{
    area->text.assign(REC_AREA_SIZE, '\0');
    area->fields.assign(r->nfields + 1, nullptr);
}

namespace {

// The outcome of a step of the index: 1, 0 at the end, -1 (the reason kept); a
// scan longer than the catalogue's records is a damaged index.
int stepped(catalogue_reader *r, int step)
{
    r->started = true;
    if (step != 1) {
        if (step != -1)
            return 0;
        r->error = walk_error();
        return -1;
    }
    if (++r->steps > r->records) {
        r->error = IE_CORRUPT;
        return -1;
    }
    return 1;
}

// The index stepped (its first entry on the first call): 1, 0 at the end, -1.
int step_index(catalogue_reader *r)
{
    return stepped(r, r->started ? ifindnext(r->db, r->index) : ifindhead(r->db, r->index));
}

} // namespace

int catalogue_next(catalogue_reader *r, record_area *area)
{
    const int step = step_index(r);
    if (step != 1)
        return step;
    if (igetrec(r->db, r->index, area->fields.data(), area->text.data(), REC_AREA_SIZE) != 1) {
        r->error = isam_errno;
        return -1;
    }
    return 1;
}

int catalogue_next_key(catalogue_reader *r)
{
    if (r->key.empty())
        r->key.assign(REC_AREA_SIZE, '\0'); // more than any key the tree holds
    int16_t length = 0;
    int step;
    if (r->started) {
        step = inextkey(r->db, r->index, r->key.data(), REC_AREA_SIZE, &length, &r->address);
    } else {
        step = ifindhead(r->db, r->index);
        if (step == 1)
            step = igetkey(r->db, r->index, r->key.data(), REC_AREA_SIZE, &length, &r->address);
    }
    return stepped(r, step);
}

int catalogue_read_at(catalogue_reader *r, int32_t address, record_area *area)
{
    if (igetrecat(r->db, address, area->fields.data(), area->text.data(), REC_AREA_SIZE) != 1) {
        r->error = isam_errno;
        return -1;
    }
    return 1;
}

int catalogue_close(catalogue_reader *r)
{
    const int status = iclose_db(r->db);
    r->db = nullptr;
    r->index = nullptr;
    return status;
}
