// The DOS interface's options: their defaults, the configuration file
// Kestro.Cfg (read in pieces of at most CFG_LINE_MAX characters, each echoed to the
// log) and the command line's switches.
#include "dos/drive.h"
#include "dos/file.h"
#include "kestro/dosui/kestro.h"
#include "kestro/text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void set_dbname(run_options *opt, const char *name)
{
    std::snprintf(opt->dbname, sizeof opt->dbname, "%.*s", DBNAME_MAX, name);
}

// ---- Kestro.Cfg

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
    const char *verb; // "exclude" or "include"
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
    std::string carry; // read but not yet handed out; never much more than a piece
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
           r->carry.size() <= size_t(CFG_LINE_MAX) + 1)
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

} // namespace

// ---- public operations

void get_cfg(const char *file, run_options *opt, char **include, int16_t *ninclude, char **exclude,
             int16_t *nexclude, char *drive_text)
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
    cfg_reader cfg{opt,      include,    ninclude, exclude,
                   nexclude, drive_text, 0,        dos_select_drive(dos_get_drive())};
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
        case 'b':
            set_dbname(opt, p + 1);
            break;
        case 'c':
            opt->create = value;
            break;
        case 'd':
            opt->del = value;
            break;
        case 'p':
            opt->print = value;
            break;
        case 'q':
            opt->quiet = value;
            break;
        case 'u':
            opt->update = value;
            break;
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
