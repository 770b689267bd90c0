// Running part of a test as a user without rights: as nobody in a child process
// when the tests run as root (whom permissions do not stop), else in the test
// itself.
#pragma once

#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Run body as the user nobody when the tests run as root (in a child process, its
// text handed back), else as the user running the tests, who has no rights the
// modes deny either.
inline std::string as_user_without_rights(const std::function<std::string()> &body)
{
    if (geteuid() != 0)
        return body();
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0
                               ? body()
                               : std::string("could not become nobody");
        ssize_t n = write(fds[1], text.data(), text.size());
        _exit(n == ssize_t(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed: " + text;
}
