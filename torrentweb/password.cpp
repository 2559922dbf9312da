// password.cpp: the web password file: its state, its first line, and the crypt form.
#include "password.h"

#include "fileio.h"
#include "session.h"

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr const char* SALT = "kq";
constexpr int LINE_MAX_CHARS = 30;
}  // namespace

PasswordFile password_file_state()
{
    int fd = open(PASSWORD_FILE, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return PasswordFile::readable;
    }
    return errno == ENOENT || errno == ENOTDIR ? PasswordFile::absent : PasswordFile::unreadable;
}

std::optional<std::string> password_read()
{
    FILE* f = fopen(PASSWORD_FILE, "re");
    if (!f)
        return std::nullopt;
    char line[LINE_MAX_CHARS + 1];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got)
        return std::nullopt;
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
        line[--len] = '\0';
    return std::string(line, len);
}

std::optional<std::string> password_hash(const char* password)
{
    // A failed crypt answers NULL or a text beginning with '*', which must never be stored.
    const char* h = crypt(password, SALT);
    if (!h || h[0] == '*' || h[0] == '\0')
        return std::nullopt;
    return std::string(h);
}

bool password_make_dir()
{
    return make_dirs(SESSION_DIR, 0755);
}
