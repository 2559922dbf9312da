// page_address.cpp: page 12, the player's IPv4 address on the browser's subnet, read from
// the output of ifconfig; the same for the first 192.168 address, and the address on the
// client's subnet taken from the kernel's interface list.
#include "pages.h"
#include "pordix.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The dotted IPv4 text of an IPv4-mapped IPv6 client ("::ffff:192.168.1.20", as a dual-stack
// web server reports an IPv4 client), else the client's text as it stands.
std::string client_ipv4(const char* client)
{
    struct in6_addr a6;
    char text[INET_ADDRSTRLEN];
    if (strchr(client, ':') && inet_pton(AF_INET6, client, &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6) &&
        inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text))
        return text;
    return client;
}

}  // namespace

int match2ip(const char* client_text, const char* box)
{
    const std::string mapped = client_ipv4(client_text);
    const char* client = mapped.c_str();
    const char* dot = strrchr(client, '.');
    if (!dot) {
        // No dot (an IPv6 text, say): the box address begins with the client's whole text.
        const size_t len = strlen(client);
        return len > 0 && strncmp(client, box, len) == 0 ? 0 : 1;
    }
    // The client's network part with its dot, so 192.168.1 does not take 192.168.10.
    const size_t len = static_cast<size_t>(dot - client) + 1;
    return strncmp(client, box, len) == 0 && box[len] != '\0' ? 0 : 1;
}

namespace {

// The address that follows "inet addr:" in an ifconfig line (at most 127 characters), or "".
std::string inet_addr_of(const char* line, const char* prefix = "inet addr:")
{
    const char* p = strstr(line, prefix);
    char addr[128];
    if (!p || sscanf(p + strlen("inet addr:"), "%127s", addr) != 1)
        return {};
    return addr;
}

// The first address of ifconfig's output that accepts, or "none".
template <typename Accept>
std::string first_ipaddr(FILE* ifconfig_output, const char* prefix, Accept accept)
{
    char line[512];
    while (fgets(line, sizeof line, ifconfig_output)) {
        const std::string addr = inet_addr_of(line, prefix);
        if (!addr.empty() && accept(addr))
            return addr;
    }
    return "none";
}

// Runs ifconfig (its output read through a pipe: no file is shared with another request)
// and gives find's result on it in found; false when ifconfig cannot be run or fails, its
// output read whole first, so that it never dies of a closed pipe.
bool from_ifconfig(std::string (*find)(FILE*, const char*), const char* client, std::string& found)
{
    fflush(stdout);
    FILE* out = popen("ifconfig", "r");
    if (!out) {
        pordix_log("[get_ipaddr] cannot run ifconfig\n");
        return false;
    }
    found = find(out, client);
    char rest[512];
    while (fread(rest, 1, sizeof rest, out) > 0) {
    }
    const int status = pclose(out);
    if (status != 0) {
        pordix_log("[get_ipaddr] ifconfig failed, status=%d\n", status);
        return false;
    }
    return true;
}

int ipaddr_reply(std::string (*find)(FILE*, const char*), const char* client)
{
    std::string found;
    if (!from_ifconfig(find, client, found))
        return -1;
    fputs("Content-Type: text/xml\n\n", stdout);
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", stdout);
    fputs("<ITEM>\n", stdout);
    printf("<return>%s</return>\n", found.c_str());
    fputs("</ITEM>\n", stdout);
    return 0;
}

}  // namespace

std::string find_ipaddr(FILE* ifconfig_output, const char* client)
{
    if (!client)
        return "none";
    return first_ipaddr(ifconfig_output, "inet addr:",
                        [client](const std::string& addr) { return match2ip(client, addr.c_str()) == 0; });
}

std::string find_ipaddr2(FILE* ifconfig_output, const char*)
{
    return first_ipaddr(ifconfig_output, "inet addr:192.168", [](const std::string&) { return true; });
}

int get_ipaddr()
{
    return ipaddr_reply(find_ipaddr, getenv("REMOTE_ADDR"));
}

int get_ipaddr2()
{
    return ipaddr_reply(find_ipaddr2, nullptr);
}

std::string check_local_ip(const char* client)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("check_local_ip: socket");
        return {};
    }
    struct ifreq records[16] = {};
    struct ifconf conf = {};
    conf.ifc_len = sizeof records;
    conf.ifc_req = records;
    std::string found;
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        perror("check_local_ip: SIOCGIFCONF");
    } else {
        const int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
        pordix_log("interface num is interface=%d\n\n", count);
        for (int i = count - 1; i >= 0 && found.empty(); i--) {
            struct ifreq r = records[i];
            if (ioctl(fd, SIOCGIFADDR, &r) < 0) {
                perror("check_local_ip: SIOCGIFADDR");
                continue;
            }
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const struct sockaddr_in*>(&r.ifr_addr);
            if (r.ifr_addr.sa_family == AF_INET && inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) &&
                match2ip(client, text) == 0)
                found = text;
        }
    }
    close(fd);
    return found;
}
