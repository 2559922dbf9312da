// page_password.cpp: page 11: the password change. The new password file replaces the old
// one whole, so a failed write never leaves an empty file that nobody could log in with.
#include "fileio.h"
#include "pages.h"
#include "password.h"
#include "pordix.h"
#include "session.h"

#include <cstdio>
#include <string>

int modify_password()
{
    std::string newpass;
    if (pordix_get_svalue("newpass", newpass) != 0)
        return -1;
    // An empty password would log anybody in: refused, the old one stays.
    if (newpass.empty())
        session_error("Can not update password.\n");
    std::optional<std::string> hash = password_hash(newpass.c_str());
    if (!hash)
        session_error("Can not update password.\n");
    if (!password_make_dir())
        session_error("Can not init password file.\n");
    switch (write_file_atomic(PASSWORD_FILE, hash->data(), hash->size(), 0666, true)) {
    case WriteResult::ok:
        break;
    case WriteResult::create_failed:
        session_error("Can not init password file.\n");
    case WriteResult::write_failed:
        session_error("Can not update password.\n");
    }
    fputs("Content-Type: text/xml\n\n"
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<operation>\n<return>OK</return>\n</operation>\n",
          stdout);
    return 0;
}
