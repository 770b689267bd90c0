// Trees of any depth for tests: a chain of directories made with mkdirat one level
// below the other, and the removal of any tree, each with one descriptor at a
// time and without recursion, so that neither the host's path limit nor the
// descriptors or the stack of the test bound the depth.
#pragma once

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A chain of `levels` directories named `name` below the directory `top`, with an
// empty file "fN.txt" beside the subdirectory of every level N that is a multiple
// of `every` (0: none) and "bottom.txt" in the last one. True when all was made.
inline bool make_deep_chain(const std::string &top, int levels, const char *name = "d",
                            int every = 0)
{
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < levels; level++) {
        if (every > 0 && level % every == 0) {
            const std::string file = "f" + std::to_string(level) + ".txt";
            const int f = openat(fd, file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (f >= 0)
                close(f);
        }
        const int next = mkdirat(fd, name, 0755) == 0
                             ? openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    const int f = openat(fd, "bottom.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    close(fd);
    if (f < 0)
        return false;
    close(f);
    return true;
}

// Remove the tree at path whatever its depth: down to a directory without
// subdirectories, its files unlinked, then up by ".." to remove it from its
// parent, and so on; each directory is made 0755 on the way. What cannot be
// removed stays.
inline void remove_deep_tree(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::string> names; // the path below the top, one name a level
    while (fd >= 0) {
        fchmod(fd, 0755);
        DIR *dir = fdopendir(dup(fd));
        std::string sub;
        std::vector<std::string> files;
        while (struct dirent *e = dir ? readdir(dir) : nullptr) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            struct stat st;
            if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                sub = e->d_name;
                break;
            }
            files.push_back(e->d_name);
        }
        if (dir)
            closedir(dir);
        for (const std::string &f : files)
            unlinkat(fd, f.c_str(), 0);
        if (!sub.empty()) {
            const int next =
                openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                if (unlinkat(fd, sub.c_str(), AT_REMOVEDIR) != 0)
                    break; // what cannot be removed stays
                continue;
            }
            close(fd);
            fd = next;
            names.push_back(sub);
            continue;
        }
        if (names.empty())
            break;
        const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = up;
        if (fd >= 0 && unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0)
            break; // what cannot be removed stays
        names.pop_back();
    }
    if (fd >= 0)
        close(fd);
    rmdir(path.c_str());
}
