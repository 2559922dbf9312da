// dispatch.cpp: torrentweb's request entry: request set-up, the page id, the session gate
// and the page table.
#include "ipc.h"
#include "pages.h"
#include "pordix.h"
#include "session.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct Page {
    int32_t id;
    int (*handler)();  // nullptr: the reply is empty; a negative result ends with -1
    bool needs_session;
};

// modify_password's -1 (no "newpass") leaves the reply empty; the request still ends well.
int password_page()
{
    modify_password();
    return 0;
}

int status_page()
{
    pordix_get_system_status();
    return 0;
}

constexpr Page PAGES[] = {
    {5, status_page, true},
    {7, torrent_page, true},
    {8, samba_page, true},
    {9, login, false},
    {11, password_page, true},
    {12, get_ipaddr, true},
};

// Every other id of 0 or more, the pages still to come among them, passes the gate and
// gets an empty reply.
constexpr Page OTHER_PAGE = {-1, nullptr, true};

const Page& find_page(int32_t id)
{
    for (const Page& p : PAGES)
        if (p.id == id)
            return p;
    return OTHER_PAGE;
}

}  // namespace

int torrentweb_main()
{
    if (pordix_init() != 0)
        return -1;
    // However slow the daemon, the request's daemon exchanges end within one budget.
    ipc_budget_start(ipc_budget_ms(getenv("TORRENTWEB_DAEMON_BUDGET_MS")));
    int32_t id = pordix_get_id();
    if (id < 0)
        return -1;
    const Page& page = find_page(id);
    if (page.needs_session && session_check() < 0)
        return -1;
    pordix_log("id=%d\n", id);
    pordix_log("id-----------\n");
    pordix_log(id <= 7 ? "id----<=7\n" : "id---->7\n");
    if (page.handler && page.handler() < 0)
        return -1;
    pordix_log("id++++++++++\n");
    pordix_deinit();
    fflush(stdout);
    return 0;
}
