// config.h: the queries of a package's "configuration.xml" (loaded with TinyXML), and the
// small node accessors kept beside the XML library.
#ifndef INSTALLER_CONFIG_H
#define INSTALLER_CONFIG_H

#include <cstdint>
#include <tinyxml.h>

uint32_t parse_version(const char* text);
int check_info_section(const TiXmlElement* root);
const TiXmlElement* find_image_by_type(const TiXmlElement* list, const char* type);
const TiXmlElement* find_image_by_mount_point(const TiXmlElement* list, const char* type, const char* mount_point);
const TiXmlElement* find_image_by_attribute(const TiXmlElement* list, const char* type, const char* attribute,
                                            const char* value);
uint32_t get_image_version(const TiXmlElement* image);
uint32_t get_partition_size(const TiXmlElement* list, const char* type, const char* mount_point,
                            const char* nand_reader, const char* url, const char* package, uint32_t erase_size);

// Loads the package's configuration file from the working folder, prints it, and checks its
// root and info section: INSTALL_FAILED (with its messages) or 0 with *list set to the first
// "package"'s child named kind ("flash" or "nand"), null when no package has one.
int load_configuration(TiXmlDocument& doc, const char* file, const char* kind, const TiXmlElement** list);

// A number with the usual prefixes: "0x" hexadecimal, a leading "0" octal, else decimal;
// UINT32_MAX when it does not fit in 32 bits (load_configuration refuses such a size).
uint32_t parse_size(const char* text);
// Whether text is wholly a number: "0x" hexadecimal, a leading 0 octal, else decimal, with
// nothing but white space around it (no sign, no suffix).
bool size_is_number(const char* text);
// Whether text is a number (size_is_number) of at most 32 bits.
bool size_fits(const char* text);
// Hexadecimal, with or without "0x".
uint32_t parse_hex(const char* text);
// The text of the named child element, or null when it is missing or empty.
const char* child_text(const TiXmlElement* element, const char* name);

// Node accessors. Every node's tag word and every element's selection index is -1: the
// installer sets neither, so they are answered, not stored.
constexpr uint32_t XML_KIND_BY_NAME = 0xCAFE8888;
constexpr uint32_t XML_KIND_SELF = 0xCAFECAFE;

struct XmlNodeRef {
    TiXmlElement* node;
    uint32_t kind;
    const char* name;
    int count;
};

extern TiXmlElement xml_empty_element;

XmlNodeRef xml_ref_by_name(TiXmlNode* node, const char* name);
XmlNodeRef xml_ref_by_kind(TiXmlNode* node, uint32_t kind);
TiXmlElement* xml_at(XmlNodeRef* ref, int index);
int xml_count(XmlNodeRef* ref);
TiXmlElement* xml_selected_child(TiXmlElement* element);
TiXmlElement* xml_add_text_child(TiXmlNode* parent, const char* name, const char* text);
int xml_same_element(const TiXmlElement* a, const TiXmlElement* b);
int xml_count_by_name(const TiXmlNode* node, const char* name);
int xml_count_attributes(const TiXmlElement* element);
void xml_set_attribute(TiXmlElement* element, const char* name, const char* value);
void xml_link_child(TiXmlNode* parent, TiXmlNode* child);

#endif
