#!/usr/bin/env python3
# vtbl_check.py: reads the tables of live framework objects with gdb's "info vtbl" and checks
# each primary table's entries, by name, against the framework's order. An optimised build may
# fold identical function bodies into one address, which gdb then names by one of them: a slot
# holds an operation when any symbol at its address (nm) names it.
import re
import subprocess
import sys

FILTER = ["EnumPins", "FindPin", "JoinFlow", "QueryFilterInfo", "GetFilterType", "SetParam", "GetAgentId",
          "Stop", "Pause", "Run", "Step", "GetState", "GetRefClock", "SetRefClock", "GetMediaInfo",
          "ExecuteCommand"]
PIN = ["Connect", "GetConnectedPins", "ReceiveConnection", "ConnectionMediaType", "NotifyValue", "Disconnect",
       "DeliverValue", "QueryPinInfo", "CheckMediaType", "DeliverSignal", "GetAllocator", "SetAllocator",
       "GetDeliveryState", "SetDeliveryState", "IsConnected"]
EXPECTED = {
    "filter": ("CBaseFilter", FILTER),
    "video": ("CVideoFilter", FILTER + ["PostEOSEvent", "CreateAgent"]),
    "input": ("CBaseInputPin", PIN + ["Flush", "Receive(IMediaSample*)", "Receive(unsigned char*, int)",
                                      "ReceiveReserved", "ReceivePrivateInfo(int, unsigned char*, int)",
                                      "ReceivePrivateInfo(unsigned char*, int)", "CheckStreaming"]),
    "output": ("CBaseOutputPin", PIN + ["Deliver(IMediaSample*)", "Deliver(unsigned char*, int)", "DeliverFlush",
                                        "DeliverPrivateInfo(int, unsigned char*, int)",
                                        "DeliverPrivateInfo(unsigned char*, int)"]),
    "enumerator": ("CEnumPins", ["Next", "Reset"]),
    "manager": ("CFlowManager", ["AddFilter", "ConnectDirect", "Disconnect", "EnumFilters", "FindFilterByName",
                                 "RemoveFilter", "SetRefClock", "PostEvent", "Run", "Pause", "Stop", "Step",
                                 "GetState", "Reserved0", "Reserved1", "Reserved2", "Reserved3", "SetRate",
                                 "GetRate", "Reserved4", "Reserved5", "Reserved6", "GetEvent", "ClearEvents",
                                 "FreeEventParams", "SetEventOption", "HandleInternalEvent", "ConsumeEvent",
                                 "IsInternalEvent"]),
    "clock": ("CReferenceClock", ["GetSystemTime", "GetCounterTime", "GetPresentationTime", "SetPresentationTime",
                                  "GetTimeOffset", "SetTimeOffset", "SetStartDelay", "SetThresholds", "SetClockMode",
                                  "GetClockMode", "GetSnapshot", "ResetStatus", "GetCounts", "ResetCounts"]),
    "filters": ("CEnumFilters", ["Next", "Reset"]),
}
# The manager's table seen through IFlowEvent: the interface's own order, reaching the manager.
SECONDARY = {"events": ("CFlowManager", ["SetEventOption", "FreeEventParams", "GetEvent", "ClearEvents"])}


ENTRY = re.compile(r"^\[(\d+)\]: (0x[0-9a-f]+) <(.*)>$", re.M)


def names_by_address(probe):
    """Every function symbol of the probe (demangled), by its address in the file."""
    out = subprocess.run(["nm", "-C", "--defined-only", probe], capture_output=True, text=True, check=True).stdout
    names = {}
    for m in re.finditer(r"^([0-9a-f]+) [TtWw] (.*)$", out, re.M):
        names.setdefault(int(m.group(1), 16), []).append(m.group(2))
    return names


def holds(names, operation):
    """True when one of the names is the operation: "Class::Op(args)", the arguments compared
    only where the overload needs them."""
    for name in names:
        method = name.split("::", 1)[-1]
        if method == operation or method.split("(")[0] == operation:
            return True
    return False


def main():
    gdb, probe = sys.argv[1], sys.argv[2]
    command = [gdb, "-batch", "-nx", "-ex", "break vtbl_probe_ready", "-ex", "run", "-ex", "up",
               "-ex", "echo @@base\\n", "-ex", "print (void*) vtbl_probe_ready"]
    for name in list(EXPECTED) + list(SECONDARY):
        command += ["-ex", "echo @@%s\\n" % name, "-ex", "info vtbl *%s" % name]
    out = subprocess.run(command + [probe], capture_output=True, text=True, timeout=120).stdout
    # The load address of the probe: where the marker function runs against where nm has it.
    symbols = names_by_address(probe)
    marker = [a for a, n in symbols.items() if "vtbl_probe_ready" in n]
    loaded = re.search(r"@@base\n\$\d+ = \(void \*\) (0x[0-9a-f]+)", out)
    if len(marker) != 1 or not loaded:
        print("no address of vtbl_probe_ready in nm or gdb:\n%s" % out)
        return 1
    offset = int(loaded.group(1), 16) - marker[0]
    failures = 0
    for name, (cls, operations) in EXPECTED.items():
        section = out.split("@@%s\n" % name, 1)[1].split("@@", 1)[0]
        primary = section.split("\n\n")[0]
        if "vtable for '%s'" % cls not in primary:
            print("%s: no table of %s in:\n%s" % (name, cls, primary))
            failures += 1
            continue
        entries = ENTRY.findall(primary)
        names = [e[2] for e in entries]
        for index, operation in enumerate(operations, start=2):
            got = names[index] if index < len(names) else "(none)"
            address = int(entries[index][1], 16) - offset if index < len(names) else None
            every = [got] + [n for n in symbols.get(address, []) if n != got]
            if not holds(every, operation):
                print("%s slot %d: %s, expected %s" % (cls, index, " = ".join(every), operation))
                failures += 1
        if len(names) != len(operations) + 2:
            print("%s: %d entries, expected %d" % (cls, len(names), len(operations) + 2))
            failures += 1
    for name, (cls, operations) in SECONDARY.items():
        section = out.split("@@%s\n" % name, 1)[1].split("@@", 1)[0]
        # gdb prints the tables of the object's bases after the primary; the IFlowEvent one
        # has four entries after the destructors, all thunks to the manager's operations.
        tables = [t for t in section.split("\n\n") if "IFlowEvent" in t]
        entries = [(e[0], e[2]) for e in ENTRY.findall(tables[0] if tables else "")]
        names = [e[1].split("::")[-1].split("(")[0] for e in entries]
        if names[2:] != operations or not all(cls in e[1] for e in entries[2:]):
            print("%s: IFlowEvent table %s, expected %s" % (name, entries, operations))
            failures += 1
    if failures:
        print(out)
        return 1
    print("tables of %d classes as expected" % len(EXPECTED))
    return 0


if __name__ == "__main__":
    sys.exit(main())
