// The DOS machine: which drive letters exist, what host directory each one is,
// its kind, its true name, the DOS version and LASTDRIVE.
//
// The program builds the machine from the environment (KESTRO_DRIVES, else the
// host's mount table; KESTRO_DOSVER; KESTRO_LASTDRIVE) before anything else runs.
// Tests describe a machine in code and install it. Every other service of this
// layer reads the installed machine; when none has been installed, the first use
// installs the one the environment describes.
#pragma once

#include <string>
#include <vector>

enum dos_drive_kind { DRIVE_LOCAL, DRIVE_NET, DRIVE_JOIN, DRIVE_SUBST };

struct dos_drive_spec {
    char letter = 0;         // 'A'..'Z'
    bool kind_given = false; // false: the kind is derived from the directory
    dos_drive_kind kind = DRIVE_LOCAL;
    std::string dir;        // host directory (absolute once installed)
    std::string truename;   // explicit true name, e.g. \\NAS\SHARE\ ; empty: derived
    std::string source;     // mount source of a network drive (//srv/share, srv:/x)
    std::string source_dir; // the directory of the source the drive shows (a bind's
                            // mount root); empty or "/" for the source's own root
    std::string entry;      // the KESTRO_DRIVES entry it came from, for messages
    // The directory held open by the caller (who keeps the descriptor open while the
    // machine is installed): the drive's files are opened relative to it, so a
    // directory renamed or replaced behind its path is never the one used. dir,
    // absolute, then only names it in messages and is taken as it is.
    int dir_fd = -1;
};

struct dos_machine_spec {
    int major = 6, minor = 22; // DOS version reported
    char lastdrive = 0;        // 0: the highest mapped letter, at least 'E'
    bool no_cds = false;       // the list of lists has no current directory structure
    std::vector<dos_drive_spec> drives;
    std::string cwd;                 // host working directory; empty: the process's own
    std::string mounts;              // mount table text; empty: /proc/self/mountinfo
    std::vector<std::string> joined; // mount points entered by searches without a letter
};

// Parse KESTRO_DRIVES text into spec.drives. 1, or -1 with a one-line message
// naming the entry at fault.
int dos_parse_drives(const char *text, dos_machine_spec &spec, std::string &error);

// Build the default map from the text of /proc/self/mountinfo. 1, or -1.
int dos_parse_mountinfo(const char *text, dos_machine_spec &spec, std::string &error);

// Install a machine: check every directory, derive kinds, true names, LASTDRIVE,
// the current drive and directories, and lay out the list of lists. 1, or -1 with
// a one-line message (a missing directory, a letter mapped twice, no drive that
// holds the working directory).
int dos_machine_install(const dos_machine_spec &spec, std::string &error);

// The machine the environment describes, installed. 1, or -1 with a message.
int dos_machine_from_env(std::string &error);

// The machine the environment describes, as a spec not yet installed, its
// directories absolute (relative ones taken from the working directory), so that
// a caller may add drives of its own. 1, or -1 with a message.
int dos_machine_env_spec(dos_machine_spec &spec, std::string &error);
// The host directories a catalogue of the whole machine walks: those of the
// drives from C: on that the environment's machine (installed by this call) maps
// as local or network drives, in letter order, each once. 1, or -1 with a message.
int dos_machine_host_roots(std::vector<std::string> &dirs, std::string &error);
// Convenience for tests: C: is dir, a local drive, and the working directory.
int dos_machine_single(const std::string &dir);

// Forget the installed machine (the next use installs the environment's).
void dos_machine_reset();

// Host directory of a mapped drive (0 = A:), or null when the letter is unmapped.
const char *dos_drive_dir(int drive);

// A message on one line: the control characters a variable, a host name or an
// argument may hold are shown escaped (\n, \r, \t, else \xHH), as the messages
// quote texts.
std::string dos_one_line(const std::string &s);
