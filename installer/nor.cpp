// nor.cpp: the installation into NOR flash.
#include "installer.h"

#include <cstdio>

int update_nor_xml(const char*, const char*, const char* mtd_name, int)
{
    printf("ERROR: NOR flash installation (%s) is not available in this build!\n", mtd_name);
    set_error_reason("NOR installation not available!");
    return INSTALL_FAILED;
}
