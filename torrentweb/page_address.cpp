// page_address.cpp: page 12, the player's IPv4 address on the browser's subnet, read from
// the output of ifconfig.
#include "pages.h"
#include "pordix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int match2ip(const char* client, const char* box)
{
    const char* dot = strrchr(client, '.');
    if (!dot)
        return strcmp(client, box) == 0 ? 0 : 1;
    // The client's network part with its dot, so 192.168.1 does not take 192.168.10.
    const size_t len = static_cast<size_t>(dot - client) + 1;
    return strncmp(client, box, len) == 0 && box[len] != '\0' ? 0 : 1;
}

std::string find_ipaddr(FILE* ifconfig_output, const char* client)
{
    char line[512];
    while (fgets(line, sizeof line, ifconfig_output)) {
        const char* p = strstr(line, "inet addr:");
        if (!p)
            continue;
        char addr[128];
        if (sscanf(p + 10, "%127s", addr) == 1 && match2ip(client, addr) == 0)
            return addr;
    }
    return "none";
}

int get_ipaddr()
{
    const char* client = getenv("REMOTE_ADDR");
    std::string found = "none";
    fflush(stdout);
    if (FILE* out = popen("ifconfig", "r")) {
        if (client)
            found = find_ipaddr(out, client);
        pclose(out);
    }
    fputs("Content-Type: text/xml\n\n", stdout);
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", stdout);
    fputs("<ITEM>\n", stdout);
    printf("<return>%s</return>\n", found.c_str());
    fputs("</ITEM>\n", stdout);
    return 0;
}
