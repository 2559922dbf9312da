#!/usr/bin/env python3
# rpcgen.py: generates the firmware interface's records, their xdr_ routines, the client stubs
# and the served programs' dispatchers from rpc/interfaces/firmware.table.
#
# Every stated wire offset, wire length and memory size is recomputed from the layout rules
# (compact XDR on the wire, natural alignment in memory) and a mismatch fails the build.
#
#   rpcgen.py TABLE OUTDIR    check, then write the generated sources into OUTDIR
#   rpcgen.py --check TABLE   check only
import os
import re
import sys


class TableError(Exception):
    pass


def align(value, to):
    return (value + to - 1) // to * to


class Prim:
    # wire: bytes on the wire and the alignment of the first one; memory: size and alignment.
    def __init__(self, name, wire, wire_align, size, mem_align, ctype, routine, cast=None):
        self.name, self.wire, self.wire_align = name, wire, wire_align
        self.size, self.mem_align = size, mem_align
        self.ctype, self.routine, self.cast = ctype, routine, cast


PRIMS = {
    'u8': Prim('u8', 1, 1, 1, 1, 'uint8_t', 'xdr_u_char'),
    'i8': Prim('i8', 1, 1, 1, 1, 'int8_t', 'xdr_char', cast='char'),
    'u16': Prim('u16', 2, 2, 2, 2, 'uint16_t', 'xdr_u_short'),
    'i16': Prim('i16', 2, 2, 2, 2, 'int16_t', 'xdr_short'),
    'i32': Prim('i32', 4, 4, 4, 4, 'int32_t', 'xdr_long'),
    'u32': Prim('u32', 4, 4, 4, 4, 'uint32_t', 'xdr_u_int'),
    'i64': Prim('i64', 8, 4, 8, 8, 'int64_t', 'xdr_int64_t'),
    'HRESULT': Prim('HRESULT', 4, 4, 4, 4, 'HRESULT', 'xdr_HRESULT'),
}

# Plain (record-less) arguments and results: C type, routine, buffer size.
PLAIN = {
    'i32': ('int32_t', 'xdr_long', 4),
    'int': ('int32_t', 'xdr_int', 4),
    'u32': ('uint32_t', 'xdr_u_int', 4),
    'u8': ('uint8_t', 'xdr_u_char', 1),
    'void': ('void', 'xdr_void', 1),
    'HRESULT': ('HRESULT', 'xdr_HRESULT', 4),
}


class Member:
    def __init__(self, name, type_, count, marked):
        self.name, self.type, self.count, self.marked = name, type_, count, marked  # count: None or n


class Record:
    def __init__(self, name, wire, memory, unused, extern, line):
        self.name, self.wire, self.memory = name, wire, memory
        self.unused, self.extern, self.line = unused, extern, line
        self.groups = []  # (stated offset, stated memory offset or None, [members])
        self.members = []
        self.size = self.mem_align = None


class Program:
    def __init__(self, kind, number, attrs, line):
        self.kind, self.number, self.attrs, self.line = kind, number, attrs, line
        self.procs = []


class Table:
    def __init__(self):
        self.enums = []
        self.types = dict(PRIMS)
        self.records = []
        self.programs = []


FIELD_RE = re.compile(r'^\+(\d+)\s+(\w+)(?:\s+x\s*(\d+)|\s*\[(\d+)\])?(?:\s+([\w,-]+))?(?:\s+@(\d+))?$')
RECORD_RE = re.compile(r'^(extern\s+)?record\s+(\w+)\s+(\d+)(?:\s*\((\d+)\))?(\s+unused)?\s*:\s*(.*)$')


def logical_lines(text):
    """Joins indented continuation lines to the line before; drops comments and blanks."""
    lines = []
    for number, raw in enumerate(text.splitlines(), 1):
        body = raw.split('#', 1)[0].rstrip()
        if not body.strip():
            continue
        if body[0].isspace() and lines:
            lines[-1] = (lines[-1][0], lines[-1][1] + ' ' + body.strip())
        else:
            lines.append((number, body.strip()))
    return lines


def parse(text):
    table = Table()
    program = None
    for line, body in logical_lines(text):
        def fail(message):
            raise TableError('line %d: %s' % (line, message))

        words = body.split()
        if words[0] == 'enum':
            for name in words[1:]:
                add_enum(table, name, fail)
        elif words[0] == 'enums':
            if len(words) != 4:
                fail('enums PREFIX FIRST LAST')
            for n in range(int(words[2]), int(words[3]) + 1):
                add_enum(table, '%s%d' % (words[1], n), fail)
        elif words[0] in ('record', 'extern'):
            table.records.append(parse_record(table, body, line, fail))
        elif words[0] in ('client', 'serve'):
            attrs = {}
            for word in words[2:]:
                key, eq, value = word.partition('=')
                if not eq:
                    fail('attribute %r is not key=value' % word)
                attrs[key] = value
            program = Program(words[0], int(words[1]), attrs, line)
            table.programs.append(program)
        elif words[0] == 'proc':
            if program is None or len(words) != 5:
                fail('proc NUMBER NAME ARGUMENT RESULT, after a client or serve line')
            program.procs.append((int(words[1]), words[2], words[3], words[4], line))
        else:
            fail('unknown line %r' % words[0])
    return table


def add_enum(table, name, fail):
    if name in table.types:
        fail('%s is declared twice' % name)
    table.enums.append(name)
    table.types[name] = Prim(name, 4, 4, 4, 4, name, 'xdr_' + name)


def parse_record(table, body, line, fail):
    m = RECORD_RE.match(body)
    if not m:
        fail('malformed record line')
    extern, name, wire, memory, unused, fields = m.groups()
    if name in table.types:
        fail('%s is declared twice' % name)
    record = Record(name, int(wire), int(memory) if memory else int(wire), bool(unused), bool(extern), line)
    for text in fields.split(';'):
        f = FIELD_RE.match(text.strip())
        if not f:
            fail('%s: malformed field %r' % (name, text.strip()))
        offset, kind, times, length, names, marked = f.groups()
        if kind not in table.types:
            fail('%s: type %s is not declared before it is used' % (name, kind))
        type_ = table.types[kind]
        if times:
            wanted = int(times)
            given = names.split(',') if names else []
            if given and len(given) != wanted:
                fail('%s: %d names for %d fields' % (name, len(given), wanted))
            group = [Member(given[i] if given and given[i] != '-' else None, type_, None, False)
                     for i in range(wanted)]
        else:
            if names and ',' in names:
                fail('%s: several names for one field' % name)
            group = [Member(names if names and names != '-' else None, type_,
                            int(length) if length else None, False)]
        if marked is not None:
            group[0].marked = True
        record.groups.append((int(offset), int(marked) if marked is not None else None, group))
        record.members.extend(group)
    table.types[name] = record
    return record


# ---------------------------------------------------------------------------------------
# Layout: wire positions by the compact rules, memory offsets by natural alignment.

def place_wire(type_, cursor, leaves, path):
    """Places one item at cursor; appends (path, prim, position) per leaf; answers the end."""
    if isinstance(type_, Prim):
        cursor = align(cursor, type_.wire_align)
        leaves.append((path, type_, cursor))
        return cursor + type_.wire
    prefix = path + '.' if path else ''
    for member in type_.members:
        cursor = place_member_wire(member, cursor, leaves, prefix)
    return cursor


def place_member_wire(member, cursor, leaves, path):
    if member.count is None:
        return place_wire(member.type, cursor, leaves, path + member.name)
    for i in range(member.count):
        cursor = place_wire(member.type, cursor, leaves, '%s%s[%d]' % (path, member.name, i))
    return cursor


def mem_shape(type_):
    return type_.size, type_.mem_align


def layout_memory(record):
    cursor, widest = 0, 1
    for member in record.members:
        size, alignment = mem_shape(member.type)
        cursor = align(cursor, alignment)
        member.offset = cursor
        cursor += size * (member.count or 1)
        widest = max(widest, alignment)
    record.size, record.mem_align = align(cursor, widest), widest


def place_memory(type_, base, leaves, path):
    if isinstance(type_, Prim):
        leaves.append((path, base))
        return
    prefix = path + '.' if path else ''
    for member in type_.members:
        size, _ = mem_shape(member.type)
        if member.count is None:
            place_memory(member.type, base + member.offset, leaves, prefix + member.name)
        else:
            for i in range(member.count):
                place_memory(member.type, base + member.offset + i * size, leaves,
                             '%s%s[%d]' % (prefix, member.name, i))


def marked_paths(record):
    return [m.name for m in record.members if m.marked]


def check_record(record):
    def fail(message):
        raise TableError('line %d: %s: %s' % (record.line, record.name, message))

    # Names: f<wire offset of the member's first leaf> unless the table names the field.
    cursor = 0
    for stated, stated_memory, group in record.groups:
        for index, member in enumerate(group):
            leaves = []
            member.name = member.name or '?'
            end = place_member_wire(member, cursor, leaves, '')
            if member.name == '?':
                member.name = 'f%d' % leaves[0][2]
            if index == 0 and leaves[0][2] != stated:
                fail('field %s is stated at +%d but travels at +%d' % (member.name, stated, leaves[0][2]))
            cursor = end
    names = [m.name for m in record.members]
    if len(set(names)) != len(names):
        fail('two fields share a name')
    if cursor != record.wire:
        fail('stated as %d bytes on the wire, the fields end at %d' % (record.wire, cursor))

    layout_memory(record)
    if record.size != record.memory:
        fail('stated as %d bytes in memory, the layout takes %d' % (record.memory, record.size))
    if record.wire > record.size:
        fail('the wire length exceeds the memory size')

    wire_leaves, mem_leaves = [], []
    place_wire(record, 0, wire_leaves, '')
    place_memory(record, 0, mem_leaves, '')
    marked = marked_paths(record)
    for stated, stated_memory, group in record.groups:
        member = group[0]
        if stated_memory is not None and member.offset != stated_memory:
            fail('field %s is stated at +%d in memory but sits at +%d' % (member.name, stated_memory, member.offset))
    for (path, _, wire_at), (_, mem_at) in zip(wire_leaves, mem_leaves):
        exception = any(path == m or path.startswith(m + '.') or path.startswith(m + '[') for m in marked)
        if wire_at != mem_at and not exception:
            fail('%s travels at +%d but sits at +%d in memory, and is not marked @' % (path, wire_at, mem_at))
        if wire_at == mem_at and exception and path in marked:
            fail('%s is marked @ but travels where it sits' % path)
    record.wire_leaves = wire_leaves


# ---------------------------------------------------------------------------------------
# Programs.

def argument_of(table, name, fail):
    if name in PLAIN and name != 'HRESULT':
        return PLAIN[name]
    type_ = table.types.get(name)
    if isinstance(type_, Record):
        return (name, 'xdr_' + name, type_.size)
    if isinstance(type_, Prim) and name in table.enums:
        return (name, 'xdr_' + name, 4)
    fail('argument %s is neither a record, an enumeration nor i32, int, u32, u8, void' % name)


def result_of(table, name, fail):
    if name in ('HRESULT', 'int'):
        return PLAIN[name]
    type_ = table.types.get(name)
    if isinstance(type_, Record):
        return (name, 'xdr_' + name, type_.size)
    fail('result %s is neither HRESULT, int nor a record' % name)


def check_programs(table):
    used = set()

    def use(name):
        type_ = table.types.get(name)
        if isinstance(type_, Record) and name not in used:
            used.add(name)
            for member in type_.members:
                use(member.type.name)

    for program in table.programs:
        numbers = set()
        for number, name, argument, result, line in program.procs:
            def fail(message):
                raise TableError('line %d: procedure %d of program %d: %s' % (line, number, program.number, message))

            if number in numbers:
                fail('stated twice')
            numbers.add(number)
            argument_of(table, argument, fail)
            result_of(table, result, fail)
            use(argument)
            use(result)
            if isinstance(table.types.get(result), Record):
                rec = table.types[result]
                if any(w != m for (_, _, w), (_, m) in zip(rec.wire_leaves, mem_leaves_of(rec))):
                    fail('result %s does not sit in memory as it travels: it cannot be decoded in place' % result)
            if program.kind == 'client':
                check_stub_name(program, number, name, fail)
            else:
                if not name.endswith('_0_svc'):
                    fail('service %s does not end in _0_svc' % name)
                if result_of(table, result, fail)[2] != 4:
                    fail('a served result is one 4-byte word')

        def fail_program(message):
            raise TableError('line %d: program %d: %s' % (program.line, program.number, message))

        if program.kind == 'client':
            if 'procedures' in program.attrs and int(program.attrs['procedures']) != len(program.procs):
                fail_program('%s procedures stated, %d listed' % (program.attrs['procedures'], len(program.procs)))
            for key in ('options', 'prefix', 'file', 'version'):
                if key not in program.attrs:
                    fail_program('needs %s=' % key)
        else:
            for key in ('name', 'area', 'reply', 'file', 'version'):
                if key not in program.attrs:
                    fail_program('needs %s=' % key)
            if program.attrs['reply'] not in ('waiting', 'answered'):
                fail_program('reply= is waiting or answered')
            area = max(argument_of(table, p[2], fail_program)[2] for p in program.procs)
            if area != int(program.attrs['area']):
                fail_program('argument area stated as %s bytes, the largest argument takes %d'
                             % (program.attrs['area'], area))

    nested = {m.type.name for r in table.records for m in r.members}
    for record in table.records:
        if record.unused and record.name in used:
            raise TableError('line %d: %s is marked unused but is carried' % (record.line, record.name))
        if not record.unused and record.name not in used and record.name not in nested:
            raise TableError('line %d: %s is carried by no procedure nor record; mark it unused'
                             % (record.line, record.name))


def mem_leaves_of(record):
    leaves = []
    place_memory(record, 0, leaves, '')
    return leaves


def check_stub_name(program, number, name, fail):
    prefix = program.attrs.get('prefix', '')
    for key, value in program.attrs.items():
        m = re.match(r'prefix\.(\d+)-(\d+)$', key)
        if m and int(m.group(1)) <= number <= int(m.group(2)):
            prefix = value
    if not name.startswith(prefix) or not name.endswith('_0'):
        fail('stub %s is not named %s<name>_0' % (name, prefix))
    own = name[len(prefix):-2]
    m = re.match(r'P(\d+)$', own)
    if m and int(m.group(1)) != number:
        fail('stub %s names another procedure' % name)
    if not re.match(r'[A-Za-z]\w*$', own):
        fail('stub %s has no name of its own' % name)


def load(path):
    with open(path) as f:
        table = parse(f.read())
    for record in table.records:
        check_record(record)
    check_programs(table)
    return table


# ---------------------------------------------------------------------------------------
# Output.

BANNER = '// %s: generated by rpc/gen/rpcgen.py from rpc/interfaces/firmware.table; do not edit.\n'


def member_decl(member):
    type_ = member.type
    ctype = type_.ctype if isinstance(type_, Prim) else type_.name
    suffix = '[%d]' % member.count if member.count is not None else ''
    return '%s %s%s;' % (ctype, member.name, suffix)


def routine_of(type_):
    return type_.routine if isinstance(type_, Prim) else 'xdr_' + type_.name


def member_call(member):
    type_ = member.type
    routine = routine_of(type_)
    if member.count is not None:
        ctype = type_.ctype if isinstance(type_, Prim) else type_.name
        return ('xdr_vector(xdrs, reinterpret_cast<char*>(objp->%s), %d, sizeof(%s), xdr_routine<%s>)'
                % (member.name, member.count, ctype, routine))
    if isinstance(type_, Prim) and type_.cast:
        return '%s(xdrs, reinterpret_cast<%s*>(&objp->%s))' % (routine, type_.cast, member.name)
    return '%s(xdrs, &objp->%s)' % (routine, member.name)


def describe(record):
    if record.size != record.wire:
        return '%d bytes on the wire, %d in memory' % (record.wire, record.size)
    return '%d bytes' % record.wire


def gen_records_h(table):
    out = [BANNER % 'rpc_records.h',
           '// The records and enumerations exchanged with the audio and video firmware, and their\n'
           '// XDR routines. Field names are the table\'s, else f<wire offset>.\n',
           '#ifndef RPC_RECORDS_H\n#define RPC_RECORDS_H\n\n#include "rpc_struct.h"\n\n#include <stddef.h>\n'
           '#include <stdint.h>\n\n',
           '// Enumerations: one signed 32-bit word on the wire.\n']
    for name in table.enums:
        out.append('typedef int32_t %s;\n' % name)
        out.append('inline bool_t xdr_%s(XDR* xdrs, %s* objp) { return xdr_enum(xdrs, objp); }\n' % (name, name))
    for record in table.records:
        if record.extern:
            continue
        out.append('\n// %s: %s.\nstruct %s {\n' % (record.name, describe(record), record.name))
        for member in record.members:
            out.append('    %s\n' % member_decl(member))
        out.append('};\nbool_t xdr_%s(XDR* xdrs, %s* objp);\n' % (record.name, record.name))
    out.append('\n// The layout the table states, as the compiler lays the records out.\n')
    for record in table.records:
        out.append('static_assert(sizeof(%s) == %d);\n' % (record.name, record.size))
        for member in record.members:
            out.append('static_assert(offsetof(%s, %s) == %d);\n' % (record.name, member.name, member.offset))
    out.append('\n#endif\n')
    return ''.join(out)


def gen_records_cpp(table):
    out = [BANNER % 'rpc_records.cpp', '// The XDR routines of the firmware records: one call per field, in order.\n',
           '#include "rpc_records.h"\n']
    for record in table.records:
        if record.extern:
            continue
        out.append('\nbool_t xdr_%s(XDR* xdrs, %s* objp)\n{\n' % (record.name, record.name))
        for member in record.members:
            out.append('    if (!%s)\n        return 0;\n' % member_call(member))
        out.append('    return 1;\n}\n')
    return ''.join(out)


def raise_error(message):
    raise TableError(message)


def stub_types(table, argument, result):
    return argument_of(table, argument, raise_error), result_of(table, result, raise_error)


def gen_agents(table):
    clients = [p for p in table.programs if p.kind == 'client']
    h = [BANNER % 'rpc_agents.h',
         '// The client stubs of the audio and video agents: each sends its procedure with the handle\'s\n'
         '// options and, when the handle waits, returns the reply record decoded in place, which the\n'
         '// caller frees; without the wait bit it returns null; RPC_STUB_FAILED when the request was\n'
         '// not written or no reply came.\n',
         '#ifndef RPC_AGENTS_H\n#define RPC_AGENTS_H\n\n#include "rpc_records.h"\n#include "rpc_stub.h"\n']
    c = [BANNER % 'rpc_agents.cpp', '// The client stubs: one constant row per procedure over the shared call.\n',
         '#include "rpc_agents.h"\n']
    for program in clients:
        table_name = 'k%s' % ''.join(part.capitalize() for part in program.attrs['file'].split('_'))
        h.append('\n// Program %d (callers fill their handle with prepareCLNT(%s, %d, %s)).\n'
                 % (program.number, program.attrs['options'], program.number, program.attrs['version']))
        c.append('\nnamespace {\nconst RpcStub %s[] = {\n' % table_name)
        for number, name, argument, result, line in program.procs:
            (actype, aroutine, asize), (rctype, rroutine, rsize) = stub_types(table, argument, result)
            c.append('    {%d, xdr_routine<%s>, %d, xdr_routine<%s>, %d},\n'
                     % (number, aroutine, asize, rroutine, rsize) if aroutine != 'xdr_void' else
                     '    {%d, xdr_void, %d, xdr_routine<%s>, %d},\n' % (number, asize, rroutine, rsize))
        c.append('};\n}  // namespace\n')
        for index, (number, name, argument, result, line) in enumerate(program.procs):
            (actype, aroutine, asize), (rctype, rroutine, rsize) = stub_types(table, argument, result)
            h.append('%s* %s(%s* argp, const CLNT_STRUCT* clnt);\n' % (rctype, name, actype))
            c.append('\n%s* %s(%s* argp, const CLNT_STRUCT* clnt)\n{\n'
                     '    return static_cast<%s*>(rpcCallStub(&%s[%d], argp, clnt));\n}\n'
                     % (rctype, name, actype, rctype, table_name, index))
    h.append('\n#endif\n')
    return ''.join(h), ''.join(c)


def gen_services(table):
    served = [p for p in table.programs if p.kind == 'serve']
    h = [BANNER % 'rpc_services.h',
         '// The programs the system serves for the firmware: their service procedures (written by\n'
         '// hand), dispatch routines and registration functions.\n',
         '#ifndef RPC_SERVICES_H\n#define RPC_SERVICES_H\n\n#include "rpc_proxy.h"\n#include "rpc_records.h"\n']
    files = {}
    for program in served:
        name = program.attrs['name']
        h.append('\n// Program %d version %s.\n' % (program.number, program.attrs['version']))
        by_number = {}
        for number, svc, argument, result, line in program.procs:
            (actype, aroutine, asize), (rctype, rroutine, rsize) = stub_types(table, argument, result)
            h.append('%s* %s(%s* argp, RPC_STRUCT* header, %s* result);\n' % (rctype, svc, actype, rctype))
            by_number[number] = (svc, actype, aroutine, rctype, rroutine, rsize)
        h.append('void %s_dispatch(RPC_STRUCT* header, uint32_t ringOptions, osal_mutex_t* cpuLock);\n' % name)
        h.append('RPC_PROGRAM* %s_register(RPC_PROGRAM* head);\n' % name)

        c = [BANNER % ('%s_dispatch.cpp' % program.attrs['file']),
             '// The dispatch routine of program %d: its procedure table over the shared dispatcher.\n'
             % program.number, '#include "rpc_services.h"\n#include "rpc_stub.h"\n\nnamespace {\n']
        for number in sorted(by_number):
            svc, actype, aroutine, rctype, rroutine, rsize = by_number[number]
            c.append('\nvoid* serve_%d(void* argp, RPC_STRUCT* header, void* result)\n{\n'
                     '    return %s(static_cast<%s*>(argp), header, static_cast<%s*>(result));\n}\n'
                     % (number, svc, actype, rctype))
        count = max(by_number) + 1
        c.append('\nconst RpcService kProcedures[%d] = {\n' % count)
        for number in range(count):
            if number in by_number:
                svc, actype, aroutine, rctype, rroutine, rsize = by_number[number]
                c.append('    {xdr_routine<%s>, xdr_routine<%s>, %d, serve_%d},\n'
                         % (aroutine, rroutine, rsize, number))
            else:
                c.append('    {nullptr, nullptr, 0, nullptr},  // %d: not served\n' % number)
        c.append('};\n\n// The argument area holds any of the program\'s arguments.\nunion Area {\n')
        for number in sorted(by_number):
            c.append('    %s p%d;\n' % (by_number[number][1], number))
        c.append('};\nstatic_assert(sizeof(Area) == %s);\n' % program.attrs['area'])
        rule = 'RPC_REPLY_WHEN_ANSWERED' if program.attrs['reply'] == 'answered' else 'RPC_REPLY_WHEN_WAITED'
        c.append('\nconst RpcServedProgram kProgram = {kProcedures, %d, sizeof(Area), %s};\n\n}  // namespace\n'
                 % (count, rule))
        c.append('\nvoid %s_dispatch(RPC_STRUCT* header, uint32_t ringOptions, osal_mutex_t* cpuLock)\n{\n'
                 '    rpcDispatchServed(&kProgram, header, ringOptions, cpuLock);\n}\n' % name)
        c.append('\nRPC_PROGRAM* %s_register(RPC_PROGRAM* head)\n{\n'
                 '    return registerProgram(head, %d, %s, %s_dispatch);\n}\n'
                 % (name, program.number, program.attrs['version'], name))
        files['%s_dispatch.cpp' % program.attrs['file']] = ''.join(c)
    h.append('\n#endif\n')
    files['rpc_services.h'] = ''.join(h)
    return files


def generate(table):
    files = {'rpc_records.h': gen_records_h(table), 'rpc_records.cpp': gen_records_cpp(table)}
    files['rpc_agents.h'], files['rpc_agents.cpp'] = gen_agents(table)
    files.update(gen_services(table))
    return files


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == '--check':
            table = load(argv[2])
            records = sum(1 for r in table.records if not r.extern)
            print('%s: %d records, %d enumerations, %s' % (argv[2], records, len(table.enums), ', '.join(
                'program %d: %d procedures' % (p.number, len(p.procs)) for p in table.programs)))
            return 0
        if len(argv) != 3:
            print(__doc__ or 'usage: rpcgen.py [--check] TABLE [OUTDIR]', file=sys.stderr)
            return 2
        table = load(argv[1])
    except (TableError, OSError) as error:
        print('rpcgen: %s: %s' % (argv[-1] if argv[1] == '--check' else argv[1], error), file=sys.stderr)
        return 1
    os.makedirs(argv[2], exist_ok=True)
    for name, text in generate(table).items():
        with open(os.path.join(argv[2], name), 'w') as f:
            f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
