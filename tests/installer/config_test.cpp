// config_test.cpp: the "configuration.xml" queries, run inside the simulated player (the
// partition size measures the member through the package stream).
#include "config.h"
#include "installer.h"
#include "player.h"

#include <gtest/gtest.h>

namespace {

// Parses an XML literal and keeps it for a test's queries. The elements root() and list() return
// belong to doc, so they are valid only as long as the Doc lives.
struct Doc {
    explicit Doc(const char* xml) { doc.Parse(xml); }
    const TiXmlElement* root() const { return doc.RootElement(); }
    const TiXmlElement* list(const char* kind = "nand") const
    {
        // The "package" child is followed without a null check, so list() needs a document holding
        // one. A missing list of the given kind comes back as null.
        return root()->FirstChildElement("package")->FirstChildElement(kind);
    }
    TiXmlDocument doc;
};

TEST(Config, ParseVersion)
{
    // Components are read as hexadecimal and packed one byte each: a, b and c give 0x0A << 16 |
    // 0x0B << 8 | 0x0C.
    EXPECT_EQ(parse_version("a.b.c"), 0x0A0B0Cu);
    EXPECT_EQ(parse_version("0.0.1"), 1u);
    // Two components are not a version, so the answer is 0, the same as for empty text.
    EXPECT_EQ(parse_version("1.2"), 0u);
    EXPECT_EQ(parse_version("1ff.2.3"), 0xFF0203u) << "each component keeps its low 8 bits";
    EXPECT_EQ(parse_version(""), 0u);
    EXPECT_EQ(parse_version("0.0.1.0.0.0.0.0.0.0"), 1u) << "a long text is cut, never overrun";
}

TEST(Config, InfoSectionAndSyntaxVersion)
{
    struct Case {
        const char* info;
        // A missing version passes, while a missing info section or a version of 1.0.0 fails, each
        // with its own reason.
        int result;
        const char* reason;
    } cases[] = {
        {"<info><company>C</company><version>0.7.9</version></info>", 0, ""},
        {"<info><description>no version</description></info>", 0, ""},
        {"<info><version>1.0.0</version></info>", INSTALL_FAILED, "Version not match!"},
        {"<other/>", INSTALL_FAILED, "Config info section not found!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        Doc d((std::string("<packageFile>") + c.info + "</packageFile>").c_str());
        // error_reason is a global that outlives the call. Without this reset, a passing case
        // would be compared with the text an earlier failure left there.
        error_reason[0] = '\0';
        EXPECT_EQ(check_info_section(d.root()), c.result);
        EXPECT_STREQ(error_reason, c.reason);
    }
    EXPECT_EQ(check_info_section(nullptr), INSTALL_FAILED);
}

// Sizes are wholly numbers of 32 bits: anything else is refused by the configuration's
// loader, never cut to its leading digits, and parse_size never answers a wrapped value.
TEST(Config, SizesThatAreNotNumbersOf32BitsAreRefused)
{
    struct Case {
        const char* text;
        bool fits;
        uint32_t value;
        // Separates the two ways to be refused: 4294967296 is a number but too large, while "4M"
        // is no number. The base follows the prefix as in C, so "010" is 8 and "09" is refused for
        // its octal digit.
        bool number = true;
    } cases[] = {
        {"4294967295", true, 0xFFFFFFFFu}, {"0xFFFFFFFF", true, 0xFFFFFFFFu}, {"0x400000", true, 0x400000u},
        {"010", true, 8u},                 {" 12\n", true, 12u},
        {"4294967296", false, UINT32_MAX}, {"0x100400000", false, UINT32_MAX},
        {"99999999999999999999999", false, UINT32_MAX},
        {"-1", false, UINT32_MAX, false},  {"4M", false, UINT32_MAX, false},  {"1e6", false, UINT32_MAX, false},
        {"abc", false, UINT32_MAX, false}, {"0x", false, UINT32_MAX, false},  {"09", false, UINT32_MAX, false},
        {"12 34", false, UINT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(size_is_number(c.text), c.number);
        EXPECT_EQ(size_fits(c.text), c.fits);
        // UINT32_MAX is the answer both for a refused text and for the valid 4294967295, so a
        // caller needs size_fits to tell them apart.
        EXPECT_EQ(parse_size(c.text), c.value);

        // The same size is put under both list names, because the loader has to refuse it
        // whichever list the caller asks for.
        for (const char* kind : {"nand", "flash"}) {
            std::string xml = std::string("<packageFile><info/><package><") + kind +
                              "><image type=\"yaffs2\"><sizeBytesMin>" + c.text + "</sizeBytesMin></image></" + kind +
                              "></package></packageFile>";
            test::write_file("/tmp/config-sizes.xml", xml);
            TiXmlDocument doc;
            const TiXmlElement* list = nullptr;
            error_reason[0] = '\0';
            // error_reason reads the same for both kinds of refusal. What tells "does not fit"
            // from "is not a number" is printed to stdout, so the output is captured.
            testing::internal::CaptureStdout();
            int result = load_configuration(doc, "/tmp/config-sizes.xml", kind, &list);
            // The capture ends before the first check, so gtest's own failure messages do not
            // vanish into it.
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(result, c.fits ? 0 : INSTALL_FAILED) << kind;
            if (!c.fits) {
                EXPECT_EQ(error_reason, "Invalid sizeBytesMin, " + std::string(c.text) + "!");
                EXPECT_NE(out.find(c.number ? "does not fit in 32 bits!" : "is not a number!"), std::string::npos)
                    << out;
            }
        }
    }
}

// The order matters to the lookups: an image with no type comes first and must be skipped, then
// two yaffs2 images that differ in mount point and in userDefined, with a squash image between
// them.
const char kImages[] = R"(<packageFile><package><nand>
  <image><fileName>no type</fileName></image>
  <image type="yaffs2"><fileName>a.img</fileName><mountPoint>/usr/local/etc</mountPoint></image>
  <image type="squash" userDefined="y"><fileName>s.img</fileName><version>1A</version></image>
  <image type="yaffs2" userDefined="y"><fileName>b.img</fileName><mountPoint>/</mountPoint>
         <sizeBytesMin>0x100000</sizeBytesMin><version>0x102</version></image>
</nand></package></packageFile>)";

TEST(Config, ImageLookups)
{
    Doc d(kImages);
    const TiXmlElement* list = d.list();
    // Two images have this type, and the first in document order is the answer.
    const TiXmlElement* a = find_image_by_type(list, "yaffs2");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(child_text(a, "fileName"), "a.img");
    EXPECT_EQ(find_image_by_type(list, "linuxKernel"), nullptr);
    EXPECT_EQ(find_image_by_type(nullptr, "yaffs2"), nullptr);

    // Type and attribute must both match: the squash image before b also has userDefined="y", and
    // a has the type but not the attribute.
    const TiXmlElement* b = find_image_by_attribute(list, "yaffs2", "userDefined", "y");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(child_text(b, "fileName"), "b.img");
    EXPECT_EQ(find_image_by_attribute(list, "yaffs2", "userDefined", "n"), nullptr);
    EXPECT_EQ(find_image_by_attribute(list, "yaffs2", nullptr, "y"), nullptr);

    // The mount point is compared whole: "/" must find b, although a's "/usr/local/etc" comes
    // earlier and starts with the same character.
    EXPECT_EQ(find_image_by_mount_point(list, "yaffs2", "/"), b);
    EXPECT_EQ(find_image_by_mount_point(list, "yaffs2", "/usr/local/etc"), a);
    EXPECT_EQ(find_image_by_mount_point(list, "squash", "/"), nullptr);
    EXPECT_EQ(find_image_by_mount_point(list, "yaffs2", nullptr), nullptr);

    // Versions are hexadecimal with or without the 0x prefix, so "1A" gives 0x1A. An image without
    // a version and a null image both give 0.
    EXPECT_EQ(get_image_version(b), 0x102u);
    EXPECT_EQ(get_image_version(find_image_by_type(list, "squash")), 0x1Au);
    EXPECT_EQ(get_image_version(a), 0u);
    EXPECT_EQ(get_image_version(nullptr), 0u);
}

TEST(Config, PartitionSizeFollowsMinimumMemberAndEraseBlocks)
{
    test::TempDir dir;
    // A long folder name: the measuring command must not be cut short.
    std::string package = dir.path() + "/" + std::string(150, 'p') + " pkg.img";
    test::make_package(package, {"small.img@327680", "mid.img@327680", "large.img@4194320", "bare.img@10"});
    struct Case {
        const char* file;
        const char* min;  // sizeBytesMin, or null
        // The larger of member and minimum is rounded up to the 0x20000 erase block: 0x300001
        // gives 0x320000, and 4194320 bytes (0x400010) give 0x420000. The two small members come
        // out at 0x180000, with a minimum of 0x100000 or none. A member missing from the package
        // gives 0.
        uint32_t size;
    } cases[] = {
        {"small.img", "0x100000", 0x180000},
        {"mid.img", "0x300001", 0x320000},
        {"large.img", "0x100000", 0x420000},
        {"bare.img", nullptr, 0x180000},
        {"absent.img", "0x100000", 0},
    };
    // These globals influence the call without being among its arguments. Setting them here keeps
    // the result independent of what an earlier test left behind.
    lzma_package = 0;
    from_nand_copy = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string xml = std::string("<packageFile><package><nand><image type=\"yaffs2\"><fileName>") + c.file +
                          "</fileName><mountPoint>/usr/local/etc</mountPoint>" +
                          (c.min ? std::string("<sizeBytesMin>") + c.min + "</sizeBytesMin>" : "") +
                          "</image></nand></package></packageFile>";
        Doc d(xml.c_str());
        EXPECT_EQ(get_partition_size(d.list(), "yaffs2", "/usr/local/etc", nullptr, nullptr, package.c_str(), 0x20000),
                  c.size);
    }
    // No image in this list has that mount point, so the size is 0 before any member could matter.
    Doc d(kImages);
    EXPECT_EQ(get_partition_size(d.list(), "yaffs2", "/usr/local/Resource", nullptr, nullptr, package.c_str(), 0x20000),
              0u);
}

TEST(Config, NodeAccessors)
{
    TiXmlDocument doc;
    doc.Parse("<r a=\"1\" b=\"2\"><x>1</x><y/><x>2</x></r>");
    TiXmlElement* r = doc.RootElement();

    XmlNodeRef xs = xml_ref_by_name(r, "x");
    EXPECT_EQ(xml_count(&xs), 2);
    EXPECT_STREQ(xml_at(&xs, 1)->GetText(), "2");
    // An index past the end yields the address of one shared empty element instead of null, and so
    // does a reference made from a null parent.
    EXPECT_EQ(xml_at(&xs, 2), &xml_empty_element);

    XmlNodeRef none = xml_ref_by_name(nullptr, "x");
    EXPECT_EQ(xml_at(&none, 0), &xml_empty_element);
    EXPECT_EQ(none.count, 0);
    XmlNodeRef self = xml_ref_by_kind(r, XML_KIND_SELF);
    // A self reference answers its own node whatever the index, here 5.
    EXPECT_EQ(xml_at(&self, 5), r);
    XmlNodeRef untagged = xml_ref_by_kind(r, 7);
    EXPECT_EQ(xml_count(&untagged), 0) << "no node carries a tag word but -1";

    EXPECT_EQ(xml_selected_child(r), r);
    EXPECT_EQ(xml_count_by_name(r, "x"), 2);
    EXPECT_EQ(xml_count_attributes(r), 2);
    xml_set_attribute(r, "c", "3");
    EXPECT_EQ(xml_count_attributes(r), 3);

    TiXmlElement* added = xml_add_text_child(r, "x", "1");
    EXPECT_EQ(r->LastChild(), added);
    // Elements are compared by content, not by address: the added <x>1</x> equals the first x, a
    // different node, and differs from the second, whose text is 2.
    EXPECT_EQ(xml_same_element(added, xml_at(&xs, 0)), 1);
    EXPECT_EQ(xml_same_element(added, xml_at(&xs, 1)), 0);
    xml_link_child(r, new TiXmlElement("z"));
    EXPECT_STREQ(r->LastChild()->Value(), "z");
}

}  // namespace
