// library.cpp: shared libraries opened with their symbols made global.
#include "osal.h"

#include <dlfcn.h>

void* osal_LibraryOpen(const char* path, int lazy)
{
    return dlopen(path, (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_GLOBAL);
}

HRESULT osal_LibraryClose(void* handle)
{
    return handle && dlclose(handle) == 0 ? S_OK : E_FAIL;
}

void* osal_LibrarySymbol(void* handle, const char* name)
{
    return dlsym(handle, name);
}
