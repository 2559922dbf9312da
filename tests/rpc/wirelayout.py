#!/usr/bin/env python3
# wirelayout.py: the firmware stand-in's own reading of rpc/interfaces/firmware.table: lays
# every record out as flat leaves with their wire and memory offsets, for the stand-in's
# decoder and the record tests. Written apart from rpc/gen/rpcgen.py so that the system's
# generated encoder is checked against an independent layout.
#
#   wirelayout.py TABLE OUTDIR   writes firmware_layouts.cpp, firmware_records.inc and firmware_stubs.inc
import os
import re
import sys

# kind: (wire bytes, wire alignment, memory bytes, memory alignment, leaf kind)
BASIC = {
    'u8': (1, 1, 1, 1, 'U8'), 'i8': (1, 1, 1, 1, 'I8'),
    'u16': (2, 2, 2, 2, 'U16'), 'i16': (2, 2, 2, 2, 'I16'),
    'i32': (4, 4, 4, 4, 'I32'), 'u32': (4, 4, 4, 4, 'U32'), 'HRESULT': (4, 4, 4, 4, 'I32'),
    'i64': (8, 4, 8, 8, 'I64'),
}
ENUM = (4, 4, 4, 4, 'I32')
# Plain arguments and results: the leaf kind of their one value, or none (void).
PLAIN = {'i32': 'I32', 'int': 'I32', 'u32': 'U32', 'u8': 'U8', 'HRESULT': 'I32', 'void': None}


def up(value, to):
    return -(-value // to) * to


def read(path):
    """Records as [(name, kind, count or None, is_array, stated offset)], enums, procedures."""
    text = open(path).read()
    logical = []
    for raw in text.splitlines():
        body = raw.split('#', 1)[0].rstrip()
        if body.strip():
            if body[0].isspace() and logical:
                logical[-1] += ' ' + body.strip()
            else:
                logical.append(body.strip())
    records, order, enums, procs, program = {}, [], set(), [], None
    for line in logical:
        words = line.split()
        if words[0] == 'enum':
            enums.update(words[1:])
        elif words[0] == 'enums':
            enums.update('%s%d' % (words[1], n) for n in range(int(words[2]), int(words[3]) + 1))
        elif words[0] in ('record', 'extern'):
            head, fields = line.split(':', 1)
            head = head.split()
            if head[0] == 'extern':
                head = head[1:]
            name, wire = head[1], int(head[2])
            memory = int(head[3].strip('()')) if len(head) > 3 and head[3].startswith('(') else wire
            items = []
            for text in fields.split(';'):
                m = re.match(r'\+(\d+)\s+(\w+)(?:\s+x\s*(\d+)|\s*\[(\d+)\])?(?:\s+([\w,-]+))?(?:\s+@\d+)?$',
                             text.strip())
                if not m:
                    sys.exit('wirelayout: %s: cannot read %r' % (name, text.strip()))
                offset, kind, times, length, names = m.groups()
                names = names.split(',') if names else []
                if times:
                    for i in range(int(times)):
                        items.append([names[i] if i < len(names) and names[i] != '-' else None, kind, None,
                                      int(offset) if i == 0 else None])
                else:
                    items.append([names[0] if names and names[0] != '-' else None, kind,
                                  int(length) if length else None, int(offset)])
            records[name] = (wire, memory, items)
            order.append(name)
        elif words[0] in ('client', 'serve'):
            program = int(words[1])
        elif words[0] == 'proc':
            procs.append((program, int(words[1]), words[2], words[3], words[4]))
    return records, order, enums, procs


class Layout:
    def __init__(self, records, enums):
        self.records, self.enums, self.shapes, self.labels = records, enums, {}, {}

    def shape(self, kind):
        """(memory size, memory alignment) of a kind."""
        if kind in BASIC:
            return BASIC[kind][2], BASIC[kind][3]
        if kind in self.enums:
            return 4, 4
        if kind not in self.shapes:
            self.lay(kind)
        return self.shapes[kind]

    def lay(self, name):
        """Leaves of the record placed alone: [(path, kind, wire, memory)], checked against the table."""
        wire_length, memory_size, items = self.records[name]
        leaves, firsts = [], []
        end, size = self.walk(name, 0, 0, '', leaves, firsts)
        if end != wire_length:
            sys.exit('wirelayout: %s: fields end at %d, stated %d' % (name, end, wire_length))
        if size != memory_size:
            sys.exit('wirelayout: %s: memory layout takes %d, stated %d' % (name, size, memory_size))
        for (label, kind, count, stated), first in zip(items, firsts):
            if stated is not None and first != stated:
                sys.exit('wirelayout: %s: a field stated at +%d travels at +%d' % (name, stated, first))
        # An unnamed field is named after where its first byte travels in the record alone.
        self.labels[name] = [label or 'f%d' % first for (label, _, _, _), first in zip(items, firsts)]
        if any('?' in leaf[0] for leaf in leaves):
            leaves = []
            self.walk(name, 0, 0, '', leaves, [])
        return leaves

    def walk(self, name, wire, memory, prefix, leaves, firsts):
        """Places the record's fields from these positions; answers (wire end, memory size)."""
        _, _, items = self.records[name]
        labels = self.labels.get(name, ['?'] * len(items))
        start, cursor, widest = memory, memory, 1
        for (label, kind, count, stated), base in zip(items, labels):
            msize, malign = self.shape(kind)
            cursor = up(cursor, malign)
            widest = max(widest, malign)
            first = len(leaves)
            for i in range(count or 1):
                path = prefix + base + ('[%d]' % i if count is not None else '')
                wire = self.item(kind, wire, cursor + i * msize, path, leaves)
            firsts.append(leaves[first][2])
            cursor += msize * (count or 1)
        size = up(cursor - start, widest)
        self.shapes[name] = (size, widest)
        return wire, size

    def item(self, kind, wire, memory, path, leaves):
        if kind in BASIC or kind in self.enums:
            wsize, walign, _, _, leaf = BASIC.get(kind, ENUM)
            wire = up(wire, walign)
            leaves.append([path, leaf, wire, memory])
            return wire + wsize
        if kind not in self.labels:
            self.lay(kind)
        wire, _ = self.walk(kind, wire, memory, path + '.', leaves, [])
        return wire


def main(argv):
    if len(argv) != 3:
        sys.exit('usage: wirelayout.py TABLE OUTDIR')
    records, order, enums, procs = read(argv[1])
    layout = Layout(records, enums)
    out = ['// firmware_layouts.cpp: generated by tests/rpc/wirelayout.py from rpc/interfaces/firmware.table.\n'
           '// Every record of the firmware interface as flat leaves at their wire and memory offsets.\n'
           '#include "rpc_link.h"\n\nnamespace sim::rpc::wire {\nnamespace {\n']
    rows, index = [], {}

    def emit(name, wire_length, memory_size, leaves):
        index[name] = len(rows)
        if leaves:
            out.append('const Leaf k%d[] = {\n' % len(rows))
            for path, kind, wire, memory in leaves:
                out.append('    {"%s", Kind::%s, %d, %d},\n' % (path, kind, wire, memory))
            out.append('};\n')
        rows.append('    {"%s", %d, %d, %s, %d},\n' % (name, wire_length, memory_size,
                                                      'k%d' % len(rows) if leaves else 'nullptr', len(leaves)))

    for name in order:
        emit(name, records[name][0], records[name][1], layout.lay(name))
    for name, kind in PLAIN.items():
        wire_length = {'U8': 1, None: 0}.get(kind, 4)
        emit(name, wire_length, max(wire_length, 1),
             [['result' if name == 'HRESULT' else 'value', kind, 0, 0]] if kind else [])
    for name in sorted(enums):
        emit(name, 4, 4, [['value', 'I32', 0, 0]])
    out.append('}  // namespace\n\nconst Record kRecords[] = {\n%s};\nconst size_t kRecordCount = %d;\n\n'
               % (''.join(rows), len(rows)))
    out.append('const Procedure kProcedures[] = {\n')
    for program, number, name, argument, result in procs:
        out.append('    {%d, %d, "%s", &kRecords[%d], &kRecords[%d]},\n' % (program, number, name, index[argument],
                                                                         index[result]))
    out.append('};\nconst size_t kProcedureCount = %d;\n\n}  // namespace sim::rpc::wire\n' % len(procs))
    os.makedirs(argv[2], exist_ok=True)
    with open(os.path.join(argv[2], 'firmware_layouts.cpp'), 'w') as f:
        f.write(''.join(out))
    with open(os.path.join(argv[2], 'firmware_records.inc'), 'w') as f:
        f.write('// firmware_records.inc: generated by tests/rpc/wirelayout.py: every record of the table.\n')
        f.write(''.join('RECORD(%s)\n' % name for name in order))
    with open(os.path.join(argv[2], 'firmware_stubs.inc'), 'w') as f:
        f.write('// firmware_stubs.inc: generated by tests/rpc/wirelayout.py: every client stub of the table.\n')
        f.write(''.join('STUB(%d, %d, %s)\n' % (program, number, name)
                        for program, number, name, _, _ in procs if not name.endswith('_svc')))


if __name__ == '__main__':
    main(sys.argv)
