// vfw_image.cpp: vfw-image, which makes and checks video processor firmware images in the
// simulated player's stand-in format (sim/models/vfw_image.h).
// Usage: vfw-image [--size BYTES | --from FILE] OUT    vfw-image --check FILE
#include "program_usage.h"
#include "vfw_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Checking and making share little beyond the file reader: a check loads the whole image into
// memory and prints what sim::vfw_check finds, while making collects a payload, prefixes a header
// describing it and writes both in one go. The payload must be complete before the header is
// built, since its length and checksum go there. Exit status is 0 for success, 1 for a file that
// is unreadable, malformed or not writable, and 2 for a bad command line.
int usage(FILE* to, int status)
{
    fprintf(to,
            "usage: vfw-image [--size BYTES | --from FILE] OUT\n"
            "       vfw-image --check FILE\n"
            "Writes a video processor firmware image for the simulated player: the header (magic\n"
            "\"VPFW\", payload length, CRC-32 of the payload, big-endian) and the payload, which is\n"
            "FILE's bytes or deterministic bytes so that the whole image is BYTES long (at least 12;\n"
            "default 65536). --check reads an image back: status 0 when it is well formed.\n");
    return status;
}

bool read_all(const char* path, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Each cast keeps the low eight bits of the shifted value. The default payload of 65536 - 12 =
// 65524 bytes is stored as 00 00 FF F4.
void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && sim::is_help(argv[1]))
        return usage(stdout, 0);
    if (argc == 3 && std::string(argv[1]) == "--check") {
        std::vector<uint8_t> image;
        if (!read_all(argv[2], &image)) {
            fprintf(stderr, "vfw-image: %s: cannot read\n", argv[2]);
            return 1;
        }
        uint32_t length;
        std::string why;
        if (!sim::vfw_check(image.data(), image.size(), &length, &why)) {
            printf("%s: %s\n", argv[2], why.c_str());
            return 1;
        }
        // The checksum shown is the one stored at offset 8, read only after the check has passed.
        // Bytes after the payload are mentioned but leave the status at 0.
        printf("%s: %u payload bytes, checksum 0x%08x%s\n", argv[2], length, sim::vfw_be32(image.data() + 8),
               image.size() > sim::kVfwHeader + length ? " (bytes follow the image)" : "");
        return 0;
    }
    std::vector<uint8_t> payload;
    uint64_t size = 65536;
    int at = 1;
    if (argc == 4 && std::string(argv[1]) == "--size") {
        char* end;
        errno = 0;
        size = strtoull(argv[2], &end, 0);
        // strtoull accepts a minus sign and wraps the value, hence the separate test. An empty
        // argument parses as 0 and fails the lower bound, which also keeps the subtraction of the
        // header size below from wrapping.
        if (errno || *end || argv[2][0] == '-' || size < sim::kVfwHeader || size > (1ull << 31))
            return usage(stderr, 2);
        at = 3;
    } else if (argc == 4 && std::string(argv[1]) == "--from") {
        if (!read_all(argv[2], &payload)) {
            fprintf(stderr, "vfw-image: %s: cannot read\n", argv[2]);
            return 1;
        }
        at = 3;
    } else if (argc != 2 || argv[1][0] == '-') {
        return usage(stderr, 2);
    }
    // With --from the generator is skipped, so even an empty FILE gives an empty payload.
    if (at == 1 || std::string(argv[1]) == "--size") {
        payload.resize(size - sim::kVfwHeader);
        uint32_t seed = 0x56504657;
        for (uint8_t& b : payload) {
            // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on each run and a
            // shorter payload is a prefix of a longer one. The byte comes from bits 16 to 23
            // because the lowest bits of such a generator repeat quickly.
            seed = seed * 1103515245u + 12345u;
            b = uint8_t(seed >> 16);
        }
    }
    std::vector<uint8_t> image(sim::kVfwHeader);
    std::copy(sim::kVfwMagic, sim::kVfwMagic + 4, image.begin());
    put_be32(image.data() + 4, static_cast<uint32_t>(payload.size()));
    put_be32(image.data() + 8, sim::vfw_checksum(payload.data(), payload.size()));
    image.insert(image.end(), payload.begin(), payload.end());
    FILE* out = fopen(argv[at], "wb");
    // fclose is tested too, because buffered bytes may reach the file, and fail, only then.
    if (!out || fwrite(image.data(), 1, image.size(), out) != image.size() || fclose(out) != 0) {
        fprintf(stderr, "vfw-image: %s: cannot write\n", argv[at]);
        return 1;
    }
    return 0;
}
