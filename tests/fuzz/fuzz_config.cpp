// fuzz_config.cpp: configuration.xml queries over arbitrary documents.
#include "config.h"
#include "installer.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Parses each input as XML and runs the package and image queries over whatever tree results. No
// result is compared, so only a crash or sanitizer report counts as a failure.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    TiXmlDocument doc;
    // Parsing stops at the first zero byte, and its errors are not checked, so a partly built tree
    // is queried too.
    doc.Parse(text.c_str());
    const TiXmlElement* root = doc.FirstChildElement("packageFile");
    if (!root)
        return 0;
    check_info_section(root);
    for (const TiXmlElement* p = root->FirstChildElement("package"); p; p = p->NextSiblingElement("package")) {
        for (const char* kind : {"flash", "nand"}) {
            // A package without this child gives null, which goes on into the lookups below.
            const TiXmlElement* list = p->FirstChildElement(kind);
            for (const char* type : {"linuxKernel", "yaffs2", "squash"}) {
                const TiXmlElement* image = find_image_by_type(list, type);
                get_image_version(image);
                // A missing size becomes "0", while a missing version is passed on as null.
                parse_size(child_text(image, "sizeBytesMin") ? child_text(image, "sizeBytesMin") : "0");
                parse_version(child_text(image, "version"));
                find_image_by_mount_point(list, type, "/");
                find_image_by_attribute(list, type, "userDefined", "y");
            }
        }
    }
    return 0;
}
