// tar_shapes.h: turns one member of a plain (uncompressed) package into a tar form the
// installer refuses: the shapes that GNU tar reads apart from a plain member, each written
// into the package's own bytes.
#ifndef TESTS_INSTALLER_TAR_SHAPES_H
#define TESTS_INSTALLER_TAR_SHAPES_H

#include "player.h"

#include <cstdint>
#include <string>

namespace tar_shapes {

enum class Shape {
    NameEndsInSlash,    // a regular member named as a folder: tar extracts nothing for it
    PosixSparse,        // an old sparse header with the POSIX magic and its extension flag
    SparseRecord,       // a pax header whose GNU.sparse.name renames the member to the name given
    RenamedWithDotDot,  // the name given, holding a ".." component
    MtimeNotANumber,    // tar fails on the member's time
    Base256Checksum,    // the right sum in base-256, which tar does not decode
    SizePast2To63,      // a base-256 size of 2^63
};

inline void set_checksum(std::string& b)
{
    b.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : b)
        sum += c;
    char field[8];
    snprintf(field, sizeof field, "%06o", sum);
    b.replace(148, 7, field, 7);
}

inline std::string pax_record(const std::string& key, const std::string& value)
{
    std::string body = " " + key + "=" + value + "\n";
    size_t n = body.size() + 1;
    while (std::to_string(n).size() + body.size() != n)
        n++;
    return std::to_string(n) + body;
}

// Finds the header of member in the package at path and rewrites it in the shape; answers the
// header's block number as the installer counts blocks (from 1), or 0 when no header names it.
inline size_t reshape(const std::string& path, const std::string& member, Shape shape, const std::string& name = "")
{
    std::string tar = test::read_file(path);
    for (size_t at = 0; at + 512 <= tar.size();) {
        std::string b = tar.substr(at, 512);
        if (b == std::string(512, '\0'))
            return 0;
        const uint64_t size = std::stoull(b.substr(124, 11), nullptr, 8);
        if (b.compare(0, member.size() + 1, member + '\0') != 0) {
            at += 512 + (size + 511) / 512 * 512;
            continue;
        }
        size_t block = at / 512 + 1;
        switch (shape) {
        case Shape::NameEndsInSlash:
            b[member.size()] = '/';
            break;
        case Shape::PosixSparse:
            b[156] = 'S';
            b.replace(257, 8, std::string("ustar\0" "00", 8));
            b[482] = 1;
            break;
        case Shape::SparseRecord: {
            const std::string records = pax_record("GNU.sparse.name", name) + pax_record("path", member);
            std::string pax(512, '\0');
            pax.replace(0, 12, "PaxHeaders/x");
            pax.replace(100, 7, "0000644");
            pax.replace(108, 7, "0000000");
            pax.replace(116, 7, "0000000");
            char field[12];
            snprintf(field, sizeof field, "%011o", static_cast<unsigned>(records.size()));
            pax.replace(124, 11, field);
            pax.replace(136, 11, "00000000000");
            pax[156] = 'x';
            pax.replace(257, 8, std::string("ustar\0" "00", 8));
            set_checksum(pax);
            std::string data = records;
            data.resize(512, '\0');
            tar.insert(at, pax + data);
            at += 1024;
            block += 1;  // refused at the pax header's record block
            break;
        }
        case Shape::RenamedWithDotDot:
            b.replace(0, 100, std::string(100, '\0'));
            b.replace(0, name.size(), name);
            break;
        case Shape::MtimeNotANumber:
            b.replace(136, 12, std::string("soon\0\0\0\0\0\0\0\0", 12));
            break;
        case Shape::Base256Checksum:
            break;
        case Shape::SizePast2To63:
            b.replace(124, 12, std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12));
            break;
        }
        set_checksum(b);
        if (shape == Shape::Base256Checksum) {
            unsigned sum = 0;
            for (size_t i = 0; i < 512; i++)
                sum += static_cast<unsigned char>(i >= 148 && i < 156 ? ' ' : b[i]);
            b.replace(148, 8, std::string("\x80\0\0\0\0\0", 6) + static_cast<char>(sum >> 8) + static_cast<char>(sum));
        }
        tar.replace(at, 512, b);
        test::write_file(path, tar);
        return block;
    }
    return 0;
}

}  // namespace tar_shapes

#endif
