// nand.cpp: the installation into NAND flash.
#include "installer.h"

#include <cstdio>

// Turns every NAND installation down with a console message and an error reason, before any flash
// is touched.
int update_nand_xml(const char*, const char*, const char* mtd_name, int)
{
    printf("ERROR: NAND flash installation (%s) is not available in this build!\n", mtd_name);
    set_error_reason("NAND installation not available!");
    return INSTALL_FAILED;
}
