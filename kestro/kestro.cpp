// KESTRO: the run driver (banner, Kestro.Cfg, the command line, the options
// report, the create, print and delete phases and the closing lines), the drive
// loop that chooses the drives to catalogue, the directory walk that adds one
// record per file, and the duplicate report.
//
// The log goes to standard output; the usage text, the banner and the closing
// lines go to standard error as well; progress goes straight to the console.
#include "kestro/kestro.h"

#include "dos/charset.h"
#include "dos/clock.h"
#include "dos/console.h"
#include "dos/drive.h"
#include "dos/file.h"
#include "dos/find.h"
#include "dos/limits.h"
#include "dos/machine.h"
#include "dos/version.h"
#include "isam/isam.h"
#include "kestro/currdir.h"
#include "kestro/truename.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------- small texts

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_text_any_case(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (ascii_upper(*a) != ascii_upper(*b))
            return false;
    return *a == *b;
}

void set_dbname(run_options *opt, const char *name)
{
    std::snprintf(opt->dbname, sizeof opt->dbname, "%.*s", DBNAME_MAX, name);
}

// The record manager may rewrite the name it is given ("/" to "\"), so every
// call gets a copy and the options keep the name as the user wrote it.
struct db_name_copy {
    char text[sizeof run_options::dbname];
    explicit db_name_copy(const run_options *opt) { std::memcpy(text, opt->dbname, sizeof text); }
};

// ---------------------------------------------------------------- the banner

constexpr int BANNER_WIDTH = 30;
constexpr const char *BANNER_INDENT = "               "; // 15 spaces

void frame_line(std::string &out, unsigned char left, unsigned char fill, unsigned char right)
{
    out += BANNER_INDENT;
    out += cp437_host(left);
    for (int i = 0; i < BANNER_WIDTH; i++)
        out += cp437_host(fill);
    out += cp437_host(right);
    out += '\n';
}

void content_line(std::string &out, const char *text)
{
    out += BANNER_INDENT;
    out += cp437_host(0xBA);
    out += text;
    out += cp437_host(0xBA);
    out += '\n';
}

std::string banner()
{
    static const char *const lines[] = {
        "                              ",
        "            Kestro            ",
        "                              ",
        "     duplicate file finder    ",
        "                              ",
        "          Version 1.01        ",
        "                              ",
    };
    std::string out = "\n";
    frame_line(out, 0xC9, 0xCD, 0xBB);
    for (const char *line : lines)
        content_line(out, line);
    frame_line(out, 0xC8, 0xCD, 0xBC);
    out += '\n';
    return out;
}

void print_usage(const char *program)
{
    std::fprintf(stderr, "usage: %s [-bxxx -c -d -p -u]\n", program);
    std::fputs("where: (options can start with 'n' to reverse meaning (-nc = do not create)\n"
               "    b - use data base xxx (1-8 char name)\n"
               "    c - create database\n"
               "    d - delete database\n"
               "    p - print  database\n"
               "    u - update database\n",
               stderr);
}

void print_options(const run_options *opt)
{
    std::printf("Options:\n"
                "    Data base name: %s\n"
                "            create: %c\n"
                "            update: %c\n"
                "             print: %c\n"
                "             quiet: %c\n"
                "            delete: %c\n\n",
                opt->dbname, opt->create, opt->update, opt->print, opt->quiet, opt->del);
}

// ---------------------------------------------------------------- Kestro.Cfg

// What the reading of one configuration file works with.
struct cfg_reader {
    run_options *opt;
    char **include;
    int16_t *ninclude;
    char **exclude;
    int16_t *nexclude;
    char *drive_text;
    int text_used;
    int ndrives;
};

// A list the configuration file fills with drive words.
struct drive_list_ref {
    const char *verb;  // "exclude" or "include"
    char **words;
    int16_t *count;
};

void set_defaults(run_options *opt)
{
    opt->create = 'y';
    opt->del = 'y';
    set_dbname(opt, "foo");
    opt->print = 'y';
    opt->quiet = 'n';
    opt->update = 'n';
}

// Take every word as a drive word for the list: upper-cased into the drive text
// area, refused when no such drive exists or the list has no room left.
void take_drive_words(cfg_reader *cfg, drive_list_ref list, char **words, int nwords)
{
    for (int i = 0; i < nwords; i++) {
        const char *word = words[i];
        const unsigned drive = unsigned((unsigned char)ascii_upper(word[0])) - 'A';
        if (drive >= unsigned(cfg->ndrives)) {
            std::printf("Uh, you don't have a %c: drive to %s!\n", word[0], list.verb);
            continue;
        }
        const int len = int(std::strlen(word));
        if (*list.count >= DRIVE_LIST_MAX || cfg->text_used + len + 1 > DRIVE_TEXT_SIZE) {
            std::printf("No room to %s drive %s!\n", list.verb, word);
            continue;
        }
        char *copy = cfg->drive_text + cfg->text_used;
        for (int k = 0; k <= len; k++)
            copy[k] = ascii_upper(word[k]);
        list.words[(*list.count)++] = copy;
        cfg->text_used += len + 1;
    }
}

// Split a line into words at spaces and tabs, in place.
int split_words(char *line, char **words, int max)
{
    int n = 0;
    for (char *p = line; *p && n < max;) {
        while (*p == ' ' || *p == '\t')
            *p++ = '\0';
        if (!*p)
            break;
        words[n++] = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
    }
    return n;
}

void cfg_words(cfg_reader *cfg, char **words, int nwords)
{
    run_options *opt = cfg->opt;
    for (int i = 0; i < nwords; i++) {
        const char *word = words[i];
        char value = 'y';
        if (ascii_lower(word[0]) == 'n' && ascii_lower(word[1]) == 'o') {
            word += 2;
            value = 'n';
        }
        if (same_text_any_case(word, "create"))
            opt->create = value;
        else if (same_text_any_case(word, "delete"))
            opt->del = value;
        else if (same_text_any_case(word, "print"))
            opt->print = value;
        else if (same_text_any_case(word, "quiet"))
            opt->quiet = value;
        else if (same_text_any_case(word, "update"))
            opt->update = value;
        else if (same_text_any_case(word, "db")) {
            if (i + 1 < nwords)
                set_dbname(opt, words[++i]);
            else
                std::printf("    Unspecified data base name!\n");
        } else if (same_text_any_case(word, "exclude")) {
            if (*cfg->ninclude > 0) {
                std::printf("Can't have include and exclude in the same run!\n");
                continue;
            }
            take_drive_words(cfg, {"exclude", cfg->exclude, cfg->nexclude}, words + i + 1,
                             nwords - i - 1);
            return;
        } else if (same_text_any_case(word, "include")) {
            if (*cfg->nexclude > 0) {
                std::printf("Can't have exclude and include in the same run!\n");
                continue;
            }
            take_drive_words(cfg, {"include", cfg->include, cfg->ninclude}, words + i + 1,
                             nwords - i - 1);
            return;
        } else
            std::printf("What?\n");
    }
}

// One piece of a configuration line, at most CFG_LINE_MAX characters.
void cfg_piece(cfg_reader *cfg, char *line)
{
    if (line[0] == '*')
        return;
    std::printf("%s\n", line);
    if (line[0] == '\0' || line[0] == ';')
        return;
    char *words[CFG_LINE_MAX / 2 + 1];
    cfg_words(cfg, words, split_words(line, words, CFG_LINE_MAX / 2 + 1));
}

// Reads a text file in pieces: a line of up to CFG_LINE_MAX characters is one
// piece, a longer one is cut into pieces of CFG_LINE_MAX. The newline, with a
// carriage return before it, is not part of a piece. A NUL byte in a line ends
// the text of its piece, never the line itself.
struct piece_reader {
    dos_text_file *file;
    std::string carry;  // read but not yet handed out; never much more than a piece
    bool at_end = false;
};

// Read the next part of a line, NUL bytes included: the chunk is filled with
// newlines first, so its last NUL is the one that ends what was read.
bool read_chunk(piece_reader *r)
{
    char chunk[128];
    std::memset(chunk, '\n', sizeof chunk);
    if (!dos_read_line(r->file, chunk, sizeof chunk))
        return false;
    const void *end = memrchr(chunk, '\0', sizeof chunk);
    r->carry.append(chunk, size_t(static_cast<const char *>(end) - chunk));
    return true;
}

bool next_piece(piece_reader *r, char *piece)
{
    while (!r->at_end && r->carry.find('\n') == std::string::npos &&
           r->carry.size() <= size_t(CFG_LINE_MAX + 1))
        r->at_end = !read_chunk(r);
    if (r->carry.empty())
        return false;
    size_t line_len = r->carry.find('\n');
    size_t skip = 0; // newline bytes after the line
    if (line_len != std::string::npos) {
        skip = 1;
        if (line_len > 0 && r->carry[line_len - 1] == '\r') {
            line_len--;
            skip = 2;
        }
    } else
        line_len = r->carry.size();
    size_t take = line_len;
    if (take > size_t(CFG_LINE_MAX)) {
        take = CFG_LINE_MAX;
        skip = 0;
    }
    std::memcpy(piece, r->carry.data(), take);
    piece[take] = '\0';
    r->carry.erase(0, take + skip);
    return true;
}

// ---------------------------------------------------------------- the drive loop

struct drive_entry {
    char letter;
    std::string truename;  // of the drive's root, whole
};

struct drive_lists {
    char *include[DRIVE_LIST_MAX];
    int16_t ninclude = 0;
    char *exclude[DRIVE_LIST_MAX];
    int16_t nexclude = 0;
    char drive_text[DRIVE_TEXT_SIZE];
};

bool in_list(char letter, char *const *words, int count)
{
    for (int i = 0; i < count; i++)
        if (words[i][0] == letter && words[i][1] == ':')
            return true;
    return false;
}

// A drive is left out when the exclude list names it, or when the include list
// has entries and does not name it.
bool left_out(char letter, const drive_lists *lists)
{
    if (in_list(letter, lists->exclude, lists->nexclude))
        return true;
    return lists->ninclude > 0 && !in_list(letter, lists->include, lists->ninclude);
}

const drive_entry *find_truename(const std::vector<drive_entry> &table, const char *name)
{
    for (const drive_entry &entry : table)
        if (entry.truename == name)
            return &entry;
    return nullptr;
}

// Report the drive's kind; true when it is to be walked.
bool walk_by_kind(char letter, uint16_t flags)
{
    if (flags & CDS_NETWORK) {
        std::printf("%c: is a NETWORK drive.\n", letter);
        return true;
    }
    if (flags & CDS_JOIN) {
        std::printf("%c: is a JOINed drive.\n", letter);
        return false;
    }
    if (flags & CDS_SUBST) {
        std::printf("%c: is a SUBSTed drive.\n", letter);
        return false;
    }
    std::printf("%c: is probably a physical drive.\n", letter);
    return true;
}

void drive_loop(isam_db *db, isam_index *index, const run_options *opt, const drive_lists *lists)
{
    int ndrives = dos_select_drive(dos_get_drive());
    if (ndrives > 26)
        ndrives = 26;
    std::vector<drive_entry> table;
    table.reserve(ndrives > 0 ? ndrives : 0);
    char name[DOS_PATH_MAX];

    for (int16_t i = 2; i < ndrives; i++) {
        const char letter = char('A' + i);
        char root[4];
        std::snprintf(root, sizeof root, "%c:\\", letter);
        const uint8_t *entry = currdir(i);
        // A root that DOS cannot resolve stands for itself.
        if (!truename(root, name, sizeof name))
            std::memcpy(name, root, sizeof root);

        if (!entry) {
            std::printf("Can't get current directory structure  for %c:!\n", letter);
            break;
        }
        const uint16_t flags = cds_flags(entry);
        if (flags == 0) {
            std::printf("Drive %s isn't a real, live drive.\n", root);
            continue;
        }
        if (left_out(letter, lists)) {
            std::printf(" Excluding drive %s:\n", root);
            continue;
        }
        if (std::strcmp(root, name) != 0)
            std::printf("%c: = %s\n", letter, name);
        if (const drive_entry *seen = find_truename(table, name)) {
            std::printf("Drive %c: already processed as drive %c: (%s).\n", letter, seen->letter,
                        seen->truename.c_str());
            continue;
        }
        std::printf("Adding drive %c: to the drive table\n", letter);
        table.push_back({letter, name});
        if (walk_by_kind(letter, flags))
            do_drive(i, db, index, opt);
    }
}

// ---------------------------------------------------------------- the walk

void attr_text(uint8_t attrib, char *dest)
{
    dest[0] = attrib & FA_HIDDEN ? 'H' : '-';
    dest[1] = attrib & FA_SYSTEM ? 'S' : '-';
    dest[2] = attrib & FA_RDONLY ? 'R' : '-';
    dest[3] = attrib & FA_ARCH ? 'A' : '-';
    dest[4] = '\0';
}

void add_file(const dos_ffblk *blk, const char *directory, isam_db *db, isam_index *index)
{
    char size[24], date[11], time[9], attr[5];
    std::snprintf(size, sizeof size, "%10llu", (unsigned long long)blk->size);
    fd(blk->date, date);
    ft(blk->time, time);
    attr_text(blk->attrib, attr);
    const char *values[8] = {blk->name.c_str(), size, date, time, attr, directory, nullptr, nullptr};
    iaddrec(db, index, values);
}

// "." and ".." lead back up; every other directory is walked, hidden ones too.
bool is_dot_entry(const std::string &name) { return name == "." || name == ".."; }

// A host name with a backslash has no DOS form: joined to its directory's text it
// would name another directory ("a\b"), or one already being walked ("x\..").
bool has_dos_name(const std::string &name) { return name.find('\\') == std::string::npos; }

// Walk a subdirectory as it is met. One without a DOS name is left out as one
// that cannot be read.
void enter_dir(const std::string &drive, const std::string &path, const std::string &name,
               isam_db *db, isam_index *index, const run_options *opt)
{
    if (is_dot_entry(name))
        return;
    if (!has_dos_name(name)) {
        std::printf("Unable to access drive %s!\n", drive.c_str());
        return;
    }
    do_dir((drive + path + name + "\\").c_str(), db, index, opt);
}

// Turn the progress character: one of four, the fourth a NUL byte.
void turn_progress(const char *chars, uint32_t *counter)
{
    const char out[2] = {chars[*counter % 4], '\r'};
    con_write(out, 2);
    ++*counter;
}

constexpr uint8_t WALK_MASK = FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_DIREC;

// ---------------------------------------------------------------- the report

constexpr int16_t REC_AREA_SIZE = INT16_MAX;  // holds the longest record a data file frames
constexpr int CATALOGUE_FIELDS = 7;

// A record read for the report: its field texts and a reference to each.
struct record_area {
    std::vector<char> text;
    std::vector<char *> fields;
    bool valid = false;  // a record was read into it
};

void read_record(isam_db *db, isam_index *index, record_area *area)
{
    area->valid = igetrec(db, index, area->fields.data(), area->text.data(), REC_AREA_SIZE) == 1;
}

const char *field_text(const record_area *area, int i)
{
    const char *text = area->fields[i];
    return text ? text : "";
}

bool same_name(const record_area *a, const record_area *b)
{
    return a->valid && b->valid && a->fields[0] && b->fields[0] &&
           same_text_any_case(a->fields[0], b->fields[0]);
}

void report_line(const char *lead, int32_t number, const record_area *area)
{
    std::printf("%s%2d %-12s %s %s %s %s %s\n", lead, int(number), field_text(area, 0),
                field_text(area, 1), field_text(area, 2), field_text(area, 3), field_text(area, 4),
                field_text(area, 5));
}

int count_fields(isam_db *db)
{
    int n = 0;
    if (char **names = igetfldnames(db))
        while (names[n])
            n++;
    return n;
}

// The duplicate report: every run of records with the same name, in the order of
// the index DSN, as one numbered group. The result is that of closing the database.
int print_report(const run_options *opt)
{
    db_name_copy name(opt);
    isam_db *db = iopen_db(name.text);
    isam_index *dsn = ihandle(db, "DSN");

    // Vectors for every field the database has, and never fewer than the
    // catalogue's, so a database of another shape reads safely.
    int nfields = count_fields(db);
    if (nfields < CATALOGUE_FIELDS)
        nfields = CATALOGUE_FIELDS;
    record_area areas[2];
    for (record_area &area : areas) {
        area.text.assign(REC_AREA_SIZE, '\0');
        area.fields.assign(nfields + 1, nullptr);
    }
    record_area *prev = &areas[0], *cur = &areas[1];

    ifindhead(db, dsn);
    read_record(db, dsn, prev);
    int step = ifindnext(db, dsn);
    int32_t group = 0;
    uint32_t counter = 0;
    while (step == 1) {
        turn_progress(" PP", &counter);
        read_record(db, dsn, cur);
        if (same_name(prev, cur)) {
            if (group == 0)
                report_line("\n", 0, prev);
            report_line("", ++group, cur);
        } else
            group = 0;
        std::swap(prev, cur);
        step = ifindnext(db, dsn);
    }
    return iclose_db(db);
}

// ---------------------------------------------------------------- the phases

const char *catalogue_fields[] = {"dsn", "size", "date", "time", "attr", "path", "Comments", nullptr};
const char *dsn_fields[] = {"dsn", nullptr};

// The create phase. Its result is that of closing the new database; when the
// database cannot be created the run ends and *fatal is set.
int create_phase(const run_options *opt, const drive_lists *lists, bool *fatal)
{
    std::printf("    Creating the \"%s\" data base.\n", opt->dbname);
    db_name_copy name(opt);
    isam_db *db = icreate_db(name.text, 512, catalogue_fields);
    if (!db) {
        iprterr();
        *fatal = true;
        return 1;
    }
    imkindex(db, "DSN", dsn_fields);
    isam_index *dsn = ihandle(db, "DSN");
    drive_loop(db, dsn, opt, lists);
    return iclose_db(db);
}

void closing_lines(std::FILE *out, const char *end_text, int32_t run_time)
{
    std::fprintf(out, "Ended at %s", end_text);
    std::fprintf(out, "Run time was %ld seconds.\n", long(run_time));
}

// The log is written in large blocks when it goes to a file or a pipe.
void buffer_standard_output()
{
    static char buffer[1 << 16];
    if (!isatty(STDOUT_FILENO))
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

int finish(int status)
{
    std::fflush(stdout);
    con_flush();
    return status;
}

} // namespace

// ---------------------------------------------------------------- public operations

char *fd(uint16_t date, char *dest)
{
    std::snprintf(dest, 11, "%04d/%02d/%02d", 1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F);
    return dest;
}

char *ft(uint16_t time, char *dest)
{
    std::snprintf(dest, 9, "%02d:%02d:%02d", time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
    return dest;
}

int do_drive(int16_t drive, isam_db *db, isam_index *index, const run_options *opt)
{
    char root[4];
    std::snprintf(root, sizeof root, "%c:\\", 'A' + drive);
    return do_dir(root, db, index, opt);
}

int do_dir(const char *directory, isam_db *db, isam_index *index, const run_options *opt)
{
    std::string drive, path, name, ext;
    dos_fnsplit(directory, drive, path, name, ext);
    const std::string pattern = std::string(directory) + "*.*";
    dos_ffblk blk;
    int found = dos_findfirst(pattern.c_str(), &blk, WALK_MASK);
    if (found != 0) {
        std::printf("Unable to access drive %s!\n", drive.c_str());
        return found;
    }
    if (opt->quiet != 'y') {
        con_puts(directory);
        con_write("\n\r", 2);
    }
    std::printf("%s\n", directory);

    uint32_t counter = 0;
    for (; found == 0; found = dos_findnext(&blk)) {
        turn_progress(" BB", &counter);
        if (blk.attrib & FA_DIREC)
            enter_dir(drive, path, blk.name, db, index, opt);
        else
            add_file(&blk, directory, db, index);
    }
    dos_findclose(&blk);
    return found;
}

void get_cfg(const char *file, run_options *opt, char **include, int16_t *ninclude,
             char **exclude, int16_t *nexclude, char *drive_text)
{
    set_defaults(opt);
    *ninclude = 0;
    *nexclude = 0;
    dos_text_file *text = dos_open_text(file);
    if (!text) {
        std::printf("Unable to open configuration file \"%s\": %s\n", file, dos_error_text());
        return;
    }
    std::printf("Configuration file is \"%s\".\n", file);
    cfg_reader cfg{opt, include, ninclude, exclude, nexclude, drive_text, 0,
                   dos_select_drive(dos_get_drive())};
    piece_reader reader{text, std::string(), false};
    char piece[CFG_LINE_MAX + 1];
    while (next_piece(&reader, piece))
        cfg_piece(&cfg, piece);
    dos_close_text(text);
}

int get_arg(run_options *opt, int argc, char **argv)
{
    if (argc < 2) {
        std::printf("No command-line arguments to process.\n\n");
        return 0;
    }
    int result = 0;
    std::printf("\nCommand line:");
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        std::printf(" %s", arg);
        if (arg[0] != '-') {
            std::printf("Command-line arguments must start with a '-'\n");
            continue;
        }
        for (char *p = arg + 1; *p; p++)
            *p = ascii_lower(*p);
        const char *p = arg + 1;
        char value = 'y';
        if (*p == 'n') {
            value = 'n';
            p++;
        }
        switch (*p) {
        case 'b': set_dbname(opt, p + 1); break;
        case 'c': opt->create = value; break;
        case 'd': opt->del = value; break;
        case 'p': opt->print = value; break;
        case 'q': opt->quiet = value; break;
        case 'u': opt->update = value; break;
        default:
            // An argument that ends before its letter names none: no byte to show.
            if (*p)
                std::printf("What is '%c'?\n", *p);
            else
                std::printf("What is ''?\n");
            result = 1;
        }
    }
    std::printf("\n\n");
    return result;
}

int kestro_main(int argc, char **argv)
{
    buffer_standard_output();
    std::string error;
    if (dos_machine_from_env(error) != 1) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (argc > 1 && argv[1][0] == '?') {
        print_usage(argv[0]);
        return 0;
    }

    char time_text[26];
    const int32_t start = dos_time();
    dos_ctime(start, time_text);
    const std::string head = banner();
    std::fputs(head.c_str(), stderr);
    std::fputs(head.c_str(), stdout);
    std::printf("Run on %s\n", time_text);

    int major = 0, minor = 0;
    dos_version(&major, &minor);
    if (major < 3) {
        std::printf("Must have DOS 3.0 or greater!\n");
        return finish(1);
    }

    run_options opt;
    drive_lists lists;
    get_cfg("Kestro.Cfg", &opt, lists.include, &lists.ninclude, lists.exclude, &lists.nexclude,
            lists.drive_text);
    int status = get_arg(&opt, argc, argv);
    print_options(&opt);

    if (opt.create == 'y') {
        bool fatal = false;
        status = create_phase(&opt, &lists, &fatal);
        if (fatal)
            return finish(1);
    } else
        std::printf("Not creating the \"%s\" data base.\n", opt.dbname);

    if (opt.print == 'y') {
        std::printf("    Printing the \"%s\" data base.\n", opt.dbname);
        status = print_report(&opt);
    } else
        std::printf("Not printing the \"%s\" data base.\n", opt.dbname);

    if (opt.del == 'y') {
        db_name_copy name(&opt);
        status = idestroy_db(name.text);
        std::printf("    Deleting the \"%s\" data base.\n", opt.dbname);
    } else
        std::printf("Not deleting the \"%s\" data base.\n", opt.dbname);

    const int32_t end = dos_time();
    dos_ctime(end, time_text);
    closing_lines(stdout, time_text, end - start);
    std::fflush(stdout);
    closing_lines(stderr, time_text, end - start);
    return finish(status);
}
