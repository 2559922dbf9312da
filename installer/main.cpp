// main.cpp: fwsetup, the firmware installer: prints its banner and runs the installation.
#include "installer.h"

#include <cstdio>

int main(int argc, char** argv)
{
    printf("ZELTO Kelmar installer (src rev: %s)......%s %s\n", source_revision, __DATE__, __TIME__);
    return install_main(argc, argv);
}
