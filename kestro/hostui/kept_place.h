// The place of a kept catalogue NAME (its directory, held open and locked, and
// the names of its files there) and the steps of replacing its pair of files
// that --keep, --from and --check share: kept_place.cpp.
#pragma once

#include <string>

constexpr const char *EXTENSIONS[] = {".DB", ".IDX"};
constexpr const char *ONLY_A_CATALOGUE = "--keep replaces only a catalogue";

// NAME split into its directory and its last component.
void split_name(const std::string &name, std::string &dir, std::string &base);

// The directory of a kept catalogue, open, and the catalogue's name in it.
struct kept_place {
    std::string base;
    int dir = -1;
    kept_place() = default;
    kept_place(const kept_place &) = delete;
    kept_place &operator=(const kept_place &) = delete;
    ~kept_place();
    std::string file(const char *ext) const { return base + ext; }
    std::string new_file(const char *ext) const { return base + ext + ".kestro-new"; }
    std::string marker() const { return base + ".kestro-replacing"; }
};

// -1, with why set to text, or to errno's text when text is null.
int fail_with(std::string &why, const char *text = nullptr);
// An existing file of the catalogue that --keep may replace: a regular file (never
// opened when it is not, so a FIFO cannot block the run), of a catalogue, and held
// by no other run. Absent is as good. 1, or -1 with the reason.
int replaceable(const kept_place &p, const char *ext, std::string &why);
int sync_dir(const kept_place &p, std::string &why);
// Finish a replacement a crash interrupted: rename the new files that are still
// beside their targets, then remove the marker. Without a marker, nothing to do.
int finish_replacement(const kept_place &p, std::string &why);
// Remove what a replacement that did not get to its marker left beside the targets.
void remove_new_files(const kept_place &p);
// The directory of NAME open and locked, any interrupted replacement finished.
// 1, or -1 with the line said.
int ready_place(const std::string &name, kept_place &p);
// A replacement a crash interrupted is finished before the catalogue is read.
// 1, or -1 with the line said.
int finish_before_reading(const std::string &name);
