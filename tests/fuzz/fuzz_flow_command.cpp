// fuzz_flow_command.cpp: the flow manager's command interpreter over arbitrary console text
// (each input split at newlines into commands), on a graph of two filters that settle at once.
#include "flow_manager.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class Settling : public CBaseFilter {
public:
    HRESULT Stop() override { return Done(CBaseFilter::Stop()); }
    HRESULT Pause(int32_t reason) override { return Done(CBaseFilter::Pause(reason)); }
    HRESULT Run() override { return Done(CBaseFilter::Run()); }

private:
    HRESULT Done(HRESULT hr)
    {
        CompleteStateChange();
        return hr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    CFlowManager::SetStateWaitLimit(10);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Settling a, b;
    CFlowManager manager(false);
    manager.AddFilter(&a, const_cast<char*>("Source"));
    manager.AddFilter(&b, const_cast<char*>("Sink"));
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos)
            end = input.size();
        std::string command = input.substr(at, end - at);
        command = command.c_str();  // the console hands over C strings
        manager.ExecuteCommand(command.data());
        manager.ClearEvents();
        at = end + 1;
    }
    manager.ExecuteCommand(const_cast<char*>("Flow:"));
    manager.RemoveFilter(&a);
    manager.RemoveFilter(&b);
    return 0;
}
