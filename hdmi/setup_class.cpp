// setup_class.cpp: the process-wide settings instance and the one operation of the settings
// interface with a body of its own.
#include "setup_class.h"

#include <atomic>

namespace {

std::atomic<SetupClass*> g_instance{nullptr};

}  // namespace

SetupRect SetupClass::GetScreenRect(int index)
{
    static const SetupRect kScreenRectTable[8] = {
        {0, 0, 720, 480}, {0, 0, 720, 480}, {0, 0, 720, 480}, {0, 0, 720, 480},
        {0, 0, 720, 480}, {0, 0, 720, 480}, {0, 0, 720, 480}, {0, 0, 720, 480},
    };
    return index >= 0 && index < 8 ? kScreenRectTable[index] : SetupRect{0, 0, 0, 0};
}

SetupClass* get_setup_instance()
{
    return g_instance.load();
}

void set_setup_instance(SetupClass* instance)
{
    g_instance.store(instance);
}
