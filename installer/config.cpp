// config.cpp: "configuration.xml": the header check, the image look-ups and the size rule
// of file-system partitions.
#include "config.h"

#include "installer.h"
#include "package.h"
#include "shell.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads a package's XML description and answers questions about its images. load_configuration
// comes first: it checks the document and yields the image list that the find functions and
// get_partition_size search. The elements and texts they return point into the document, which
// must outlive them. get_partition_size also streams the package itself to learn how large a
// member is. The xml_ functions at the end are separate helpers on TinyXML nodes, where a failed
// look-up by reference gives one shared empty element instead of null.
const char kImage[] = "image";

// Walks the image children that have a type and a mountPoint text; the first with both
// equal is answered.
const TiXmlElement* image_by_mount_point(const TiXmlElement* list, const char* type, const char* mount_point)
{
    for (const TiXmlElement* e = list->FirstChildElement(kImage); e; e = e->NextSiblingElement(kImage)) {
        const char* t = e->Attribute("type");
        const char* mp = child_text(e, "mountPoint");
        if (t && mp && !strcmp(t, type) && !strcmp(mp, mount_point))
            return e;
    }
    printf("Can not find image description, %s, and mount point, %s, from flash target!\n", type, mount_point);
    return nullptr;
}

// The constant -1 decides how two accessors behave: in xml_at, kind 0xFFFFFFFF matches every child
// and other kinds looked up by tag match none; xml_selected_child always ends with the element it
// was given.
int tag_word(const TiXmlNode*) { return -1; }
int selection_index(const TiXmlElement*) { return -1; }

}  // namespace

// Accepts a null element, so look-ups can be chained without a test. The text belongs to the
// document and must not be freed.
const char* child_text(const TiXmlElement* element, const char* name)
{
    const TiXmlElement* child = element ? element->FirstChildElement(name) : nullptr;
    const char* text = child ? child->GetText() : nullptr;
    return text && *text ? text : nullptr;
}

// Judges the form only: a number too large for 32 or even 64 bits is still a number here, which
// lets load_configuration word its two refusals differently. The text must not be null.
bool size_is_number(const char* text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
        text++;
    // Digits of its base and nothing else: "4M", "1e6", "abc", "0x" and "09" are no numbers.
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    char* end = nullptr;
    errno = 0;
    strtoull(text, &end, 0);
    // Handles a bare "0x" for a parser that consumes the x. One that stops after the 0 leaves the
    // x for the final test, which refuses it as it does the M of "4M" and the 9 of "09".
    if (end == text || (end[-1] == 'x' || end[-1] == 'X'))
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        end++;
    return *end == '\0';
}

bool size_fits(const char* text)
{
    if (!size_is_number(text))
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good size. "4294967295" fits, "0x100000000" does not.
    errno = 0;
    unsigned long long value = strtoull(text, nullptr, 0);
    return errno == 0 && value <= UINT32_MAX;
}

// Text that is no number, such as "4M", also gives UINT32_MAX, because size_fits covers both
// cases. "0x100000" gives 1048576 and "010" gives 8.
uint32_t parse_size(const char* text)
{
    // Past 32 bits the largest size, never a wrapped small one.
    if (!size_fits(text))
        return UINT32_MAX;
    return static_cast<uint32_t>(strtoull(text, nullptr, 0));
}

// Parsing stops at the first character that is no hexadecimal digit, text without digits gives 0,
// and the result is cut to its low 32 bits. "10" gives 16. The text must not be null.
uint32_t parse_hex(const char* text)
{
    return static_cast<uint32_t>(strtoull(text, nullptr, 16));
}

// Packs three dotted hexadecimal parts into one byte each: "1.10.3" gives 0x011003. Parts after
// the third are ignored, and fewer than three, or a null text, give 0.
uint32_t parse_version(const char* text)
{
    // strtok_r writes zero bytes into its input, so it works on a copy, which holds the first 15
    // characters.
    char copy[16];
    snprintf(copy, sizeof copy, "%s", text ? text : "");
    char* save = nullptr;
    const char* parts[3];
    int n = 0;
    for (char* tok = strtok_r(copy, ".", &save); tok && n < 3; tok = strtok_r(nullptr, ".", &save))
        parts[n++] = tok;
    if (n < 3)
        return 0;
    return (parse_hex(parts[0]) & 0xFF) << 16 | (parse_hex(parts[1]) & 0xFF) << 8 | (parse_hex(parts[2]) & 0xFF);
}

int check_info_section(const TiXmlElement* root)
{
    const TiXmlElement* info = root ? root->FirstChildElement("info") : nullptr;
    if (!info) {
        printf("ERROR: can not find info section. (%s)\n", strerror(errno));
        set_error_reason("Config info section not found!");
        return INSTALL_FAILED;
    }
    char version[16] = "";
    if (const TiXmlElement* e = info->FirstChildElement("company"))
        printf("Company: %s\n", e->GetText() ? e->GetText() : "");
    if (const TiXmlElement* e = info->FirstChildElement("description"))
        printf("Description: %s\n", e->GetText() ? e->GetText() : "");
    if (const TiXmlElement* e = info->FirstChildElement("version")) {
        snprintf(version, sizeof version, "%s", e->GetText() ? e->GetText() : "");
        printf("Version: %s\n", version);
    }
    if (const TiXmlElement* e = info->FirstChildElement("releaseDate"))
        printf("Release Date: %s\n", e->GetText() ? e->GetText() : "");
    // Only the first part has to agree, and it must be 0: "0.9.2" passes and "1.0.0" is refused.
    // An absent version leaves the text empty, which parses as 0 and passes.
    if ((parse_version(version) >> 16 & 0xFF) != (parse_version("0.0.1") >> 16 & 0xFF)) {
        printf(">> Error! XML syntax version not support!(ver: %s)\n", "0.0.1");
        set_error_reason("Version not match!");
        return INSTALL_FAILED;
    }
    return 0;
}

int load_configuration(TiXmlDocument& doc, const char* file, const char* kind, const TiXmlElement** list)
{
    *list = nullptr;
    printf("Loading XML configuration file, %s...\n", file);
    if (!doc.LoadFile(file)) {
        printf("Can not load configuration document, %s!\n", file);
        return INSTALL_FAILED;
    }
    doc.Print();
    fflush(stdout);
    const TiXmlElement* root = doc.FirstChildElement("packageFile");
    if (!root) {
        printf("Can not find packageFile element!\n");
        set_error_reason("packageFile desc error!");
        return INSTALL_FAILED;
    }
    if (check_info_section(root) != 0)
        return INSTALL_FAILED;
    // Stops at the first package that has a child of this kind. The result points into doc, so the
    // caller must keep doc alive as long as it uses the list.
    for (const TiXmlElement* p = root->FirstChildElement("package"); p && !*list; p = p->NextSiblingElement("package"))
        *list = p->FirstChildElement(kind);
    // Every size is a 32-bit number: one that does not fit is refused, never cut.
    for (const TiXmlElement* e = *list ? (*list)->FirstChildElement(kImage) : nullptr; e;
         e = e->NextSiblingElement(kImage)) {
        // A missing or empty size is accepted, since get_partition_size then falls back to its own
        // minimum.
        const char* size = child_text(e, "sizeBytesMin");
        if (size && !size_fits(size)) {
            const char* type = e->Attribute("type");
            if (!size_is_number(size))
                printf("ERROR: sizeBytesMin %s of the %s image is not a number!\n", size, type ? type : "");
            else
                printf("ERROR: sizeBytesMin %s of the %s image does not fit in 32 bits!\n", size, type ? type : "");
            set_error_reason("Invalid sizeBytesMin, %s!", size);
            // *list is already set at this point, so a caller may use it only after a result of 0.
            return INSTALL_FAILED;
        }
    }
    return 0;
}

const TiXmlElement* find_image_by_type(const TiXmlElement* list, const char* type)
{
    // load_configuration may succeed with a null list, so that case gives null without a message.
    if (!list)
        return nullptr;
    const TiXmlElement* e = list->FirstChildElement(kImage);
    if (!e) {
        printf("Can not find image description, %s, from flash target!\n", type);
        return nullptr;
    }
    for (; e; e = e->NextSiblingElement(kImage)) {
        const char* t = e->Attribute("type");
        if (!t) {
            printf("Can not find attribute, type, for this element! Skip!\n");
            continue;
        }
        if (!strcmp(t, type))
            return e;
    }
    // Unlike the other two searches, this one prints nothing when images exist but none has the
    // type.
    return nullptr;
}

const TiXmlElement* find_image_by_mount_point(const TiXmlElement* list, const char* type, const char* mount_point)
{
    // image_by_mount_point uses its arguments untested, so they are checked before the call.
    if (!list || !type || !mount_point)
        return nullptr;
    return image_by_mount_point(list, type, mount_point);
}

const TiXmlElement* find_image_by_attribute(const TiXmlElement* list, const char* type, const char* attribute,
                                            const char* value)
{
    if (!list || !type || !attribute || !value)
        return nullptr;
    for (const TiXmlElement* e = list->FirstChildElement(kImage); e; e = e->NextSiblingElement(kImage)) {
        const char* t = e->Attribute("type");
        const char* a = e->Attribute(attribute);
        if (t && a && !strcmp(t, type) && !strcmp(a, value))
            return e;
    }
    printf("Can not find image description, %s, and attribute, %s, from flash target!\n", type, attribute);
    return nullptr;
}

// The version is hexadecimal, so "10" gives 16. A null image, a missing version and a written 0
// all give 0.
uint32_t get_image_version(const TiXmlElement* image)
{
    const char* text = child_text(image, "version");
    return text ? parse_hex(text) : 0;
}

// Takes the largest of the configured size, twelve erase blocks and the size of the image file in
// the package, then rounds up to whole blocks. erase_size must be a power of two, because the
// rounding masks with erase_size - 1. A result of 0 means failure.
uint32_t get_partition_size(const TiXmlElement* list, const char* type, const char* mount_point,
                            const char* nand_reader, const char* url, const char* package, uint32_t erase_size)
{
    if (!list || !type || !mount_point)
        return 0;
    const TiXmlElement* image = image_by_mount_point(list, type, mount_point);
    if (!image)
        return 0;
    const char* file_name = child_text(image, "fileName");
    if (!file_name) {
        printf("Can not find file name of mountPoint %s!\n", mount_point);
        return 0;
    }

    char command[512];
    const char* unlzma = get_unlzma_pipe(lzma_package);
    // The NAND copy goes before a URL, and a URL before the local file. The formats put no pipe
    // sign before the unlzma text, so a decompression stage has to bring its own. The quoted
    // strings are temporaries that live until the whole statement ends, long enough for
    // format_command.
    bool formatted = from_nand_copy ? format_command(command, sizeof command, "%s %s", nand_reader, unlzma)
                     : url ? format_command(command, sizeof command, "wget -O - %s %s", shell_quote(url).c_str(), unlzma)
                           : format_command(command, sizeof command, "dd if=%s %s", shell_quote(package).c_str(), unlzma);
    if (!formatted)
        return 0;
    uint32_t member_size = 0;
    {
        // The inner block ends the stream's life once the size is known, before any size is worked
        // out.
        PackageStream stream(command);
        if (stream.fd() < 0)
            return 0;
        if (tar_get_filesize(stream.fd(), file_name, &member_size) != 0) {
            printf("Can not get %s image size!\n", file_name);
            return 0;
        }
    }

    // With 0x20000-byte blocks the floor is 0x180000. A size of exactly 0x180000 stays as it is,
    // while 0x180001 rounds up to 0x1A0000.
    const uint32_t least = 12 * erase_size;
    uint32_t size;
    if (const char* min = child_text(image, "sizeBytesMin")) {
        size = parse_size(min);
    } else {
        printf("Can not find %s sizeBytesMin!\n", "yaffs2");
        size = least;
    }
    if (size < least)
        size = least;
    if (size < member_size)
        size = member_size;
    // Whole erase blocks; a size that would round past 32 bits stays the largest.
    if (size <= UINT32_MAX - erase_size + 1)
        size = ((size - 1) & ~(erase_size - 1)) + erase_size;
    printf("mount_point %s size=0x%x\n", mount_point, size);
    return size;
}

// Every failed xml_at returns this same object, so callers can recognise a miss by its address.
// They must neither delete it nor change it, as a change would show up in all later misses.
TiXmlElement xml_empty_element("");

// A node that is not an element is stored as null, and xml_at then treats the reference as empty.
// The name pointer is kept as it is, so its text must outlive the reference.
XmlNodeRef xml_ref_by_name(TiXmlNode* node, const char* name)
{
    return XmlNodeRef{node ? node->ToElement() : nullptr, XML_KIND_BY_NAME, name, 0};
}

XmlNodeRef xml_ref_by_kind(TiXmlNode* node, uint32_t kind)
{
    return XmlNodeRef{node ? node->ToElement() : nullptr, kind, nullptr, 0};
}

// count is set when nothing is found, or for a null or self reference; a hit among the children
// returns early and leaves the old count, so use xml_count for a number. A self reference ignores
// the index.
TiXmlElement* xml_at(XmlNodeRef* ref, int index)
{
    if (!ref->node) {
        ref->count = 0;
        return &xml_empty_element;
    }
    if (ref->kind == XML_KIND_SELF) {
        ref->count = 1;
        return ref->node;
    }
    int seen = 0;
    if (ref->kind == XML_KIND_BY_NAME) {
        for (TiXmlNode* c = ref->node->FirstChild(ref->name); c; c = c->NextSibling(ref->name))
            if (seen++ == index)
                return c->ToElement();
    } else {
        for (TiXmlNode* c = ref->node->FirstChild(); c; c = c->NextSibling())
            if (static_cast<uint32_t>(tag_word(c)) == ref->kind && seen++ == index)
                return c->ToElement();
    }
    ref->count = seen;
    return &xml_empty_element;
}

int xml_count(XmlNodeRef* ref)
{
    // The running position starts at 0, so a negative index matches no child: the walk goes to the
    // end and leaves the full count.
    xml_at(ref, -12345);
    return ref->count;
}

TiXmlElement* xml_selected_child(TiXmlElement* element)
{
    int position = 0;
    for (TiXmlNode* c = element->FirstChild(); c; c = c->NextSibling()) {
        if (tag_word(c) == -1)
            continue;
        // position advances only for children that pass the tag test, so it would number those and
        // not all children.
        if (position++ == selection_index(element))
            return c->ToElement();
    }
    return element;
}

TiXmlElement* xml_add_text_child(TiXmlNode* parent, const char* name, const char* text)
{
    // LinkEndChild hands ownership over: the text belongs to the child and the child to parent.
    // The returned pointer is for use only and must not be deleted.
    TiXmlElement* child = new TiXmlElement(name);
    child->LinkEndChild(new TiXmlText(text));
    parent->LinkEndChild(child);
    return child;
}

// Compares the tag name and the text only; attributes and further children may differ. A missing
// text equals an empty one, and the replacement by "" keeps null away from strcmp.
int xml_same_element(const TiXmlElement* a, const TiXmlElement* b)
{
    const char* ta = a->GetText();
    const char* tb = b->GetText();
    return strcmp(a->Value(), b->Value()) == 0 && strcmp(ta ? ta : "", tb ? tb : "") == 0;
}

// Counts direct children only, not deeper descendants.
int xml_count_by_name(const TiXmlNode* node, const char* name)
{
    int n = 0;
    for (const TiXmlNode* c = node->FirstChild(name); c; c = c->NextSibling(name))
        n++;
    return n;
}

int xml_count_attributes(const TiXmlElement* element)
{
    int n = 0;
    for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next())
        n++;
    return n;
}

void xml_set_attribute(TiXmlElement* element, const char* name, const char* value)
{
    // TinyXML replaces the value when the attribute already exists, so a name does not appear
    // twice.
    element->SetAttribute(name, value);
}

void xml_link_child(TiXmlNode* parent, TiXmlNode* child)
{
    // parent takes ownership and will delete the child, which must therefore come from new and not
    // be linked elsewhere.
    parent->LinkEndChild(child);
}
