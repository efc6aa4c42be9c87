"""A small trace-file reader for the tests, written from the file layout alone
(struct + zlib), so that it checks the writer rather than sharing its code.

read_trace() walks the header, every bucket and every record and raises
TraceError on the first structural fault."""

import struct
import zlib
from dataclasses import dataclass, field

MAGIC = b"QVPRAWDF"
HEADER_FIXED = struct.Struct("<8sIIQQQQIIIIII5H")  # 82 bytes
BUCKET_HEADER = struct.Struct("<QQQII")  # 32 bytes
RECORD_HEADER = struct.Struct("<QIIIHH")  # 24 bytes

HW_ANNOTATION = 5
BEGIN, END, TIME_MARKER, MARKER = 0, 1, 2, 3

assert HEADER_FIXED.size == 82
assert BUCKET_HEADER.size == 32
assert RECORD_HEADER.size == 24


class TraceError(Exception):
    pass


@dataclass
class Header:
    version: int
    compression: int
    config: int
    start_time: int
    end_time: int
    clock_shift: int
    pid: int
    max_bucket: int
    max_uncompressed: int
    num_buckets: int
    dict_size: int
    cpu_model: int
    cpu_model_name: bytes
    job_id: bytes
    hostname: bytes
    instance_type: bytes
    size: int


@dataclass
class Record:
    timestamp: int
    hw_type: int
    device: int
    kind: int
    pid: int
    tid: int
    call_chain: list
    payload: bytes


@dataclass
class Bucket:
    tmin: int
    tmax: int
    records: list = field(default_factory=list)


@dataclass
class Trace:
    header: Header
    buckets: list

    def records(self):
        return [r for b in self.buckets for r in b.records]


def _read_header(data):
    if len(data) < 88:
        raise TraceError("file shorter than a header: %d bytes" % len(data))
    f = HEADER_FIXED.unpack_from(data, 0)
    if f[0] != MAGIC:
        raise TraceError("bad magic %r" % f[0])
    if f[1] != 3:
        raise TraceError("bad version %d" % f[1])
    lengths = f[13:18]
    if lengths[4] != 0:
        raise TraceError("reserved length is %d" % lengths[4])
    p = sum(lengths)
    size = 88 + p
    if len(data) < size:
        raise TraceError("header texts cut off")
    texts, off = [], 82
    for n in lengths[:4]:
        texts.append(bytes(data[off:off + n]))
        off += n
    if bytes(data[off:off + 6]) != b"\0" * 6:
        raise TraceError("header padding is not zero")
    return Header(*f[1:13], *texts, size=size)


def _read_records(raw, expected):
    records, off = [], 0
    while off < len(raw):
        if off + 24 > len(raw):
            raise TraceError("record header cut off at %d" % off)
        ts, word, pid, tid, nchain, psize = RECORD_HEADER.unpack_from(raw, off)
        end = off + 24 + 16 * nchain + psize
        if end > len(raw):
            raise TraceError("record at %d runs past the bucket" % off)
        if (end - off) % 8:
            raise TraceError("record at %d is not a multiple of 8 bytes" % off)
        chain = [struct.unpack_from("<QQ", raw, off + 24 + 16 * i) for i in range(nchain)]
        payload = bytes(raw[off + 24 + 16 * nchain:end])
        records.append(Record(ts, word >> 28, (word >> 20) & 0xFF, word & 0xFFFFF,
                              pid, tid, chain, payload))
        off = end
    if len(records) != expected:
        raise TraceError("bucket holds %d records, header says %d" % (len(records), expected))
    return records


def read_trace(path, complete=True):
    """Reads a whole trace file. With complete=True the header's final counts
    must match the buckets (a file that was stopped or rotated away)."""
    with open(path, "rb") as fh:
        data = fh.read()
    header = _read_header(data)
    buckets, off, max_comp, max_uncomp = [], header.size, 0, 0
    while off < len(data):
        if off + 32 > len(data):
            raise TraceError("bucket header cut off at %d" % off)
        tmin, tmax, nrec, csize, usize = BUCKET_HEADER.unpack_from(data, off)
        if off + 32 + csize > len(data):
            raise TraceError("bucket data cut off at %d" % off)
        try:
            raw = zlib.decompress(data[off + 32:off + 32 + csize])
        except zlib.error as e:
            raise TraceError("bucket at %d: %s" % (off, e))
        if len(raw) != usize:
            raise TraceError("bucket at %d: %d bytes, header says %d" % (off, len(raw), usize))
        records = _read_records(raw, nrec)
        if records:
            stamps = [r.timestamp for r in records]
            if (min(stamps), max(stamps)) != (tmin, tmax):
                raise TraceError("bucket at %d: tmin/tmax do not match its records" % off)
        buckets.append(Bucket(tmin, tmax, records))
        max_comp, max_uncomp = max(max_comp, csize), max(max_uncomp, usize + 8)
        off += 32 + csize
    if complete:
        if header.num_buckets != len(buckets):
            raise TraceError("header counts %d buckets, file holds %d"
                             % (header.num_buckets, len(buckets)))
        if header.max_bucket < max_comp or header.max_uncompressed < max_uncomp:
            raise TraceError("header maxima smaller than the buckets")
        if header.end_time < header.start_time:
            raise TraceError("end time before start time")
    return Trace(header, buckets)


@dataclass
class Annotation:
    kind: int
    correlation: int
    text: bytes
    pid: int
    tid: int
    timestamp: int
    payload: bytes


def annotations(trace):
    """The annotation records of a trace, with their payloads checked."""
    out = []
    for r in trace.records():
        if r.hw_type != HW_ANNOTATION:
            continue
        if r.call_chain:
            raise TraceError("annotation with a call chain")
        if r.kind in (BEGIN, MARKER):
            if len(r.payload) < 16:
                raise TraceError("begin/marker payload of %d bytes" % len(r.payload))
            corr = struct.unpack_from("<Q", r.payload)[0]
            text = r.payload[8:].split(b"\0", 1)[0]
        elif r.kind == END:
            if len(r.payload) != 8:
                raise TraceError("end payload of %d bytes" % len(r.payload))
            corr, text = struct.unpack_from("<Q", r.payload)[0], b""
        elif r.kind == TIME_MARKER:
            if len(r.payload) != 256:
                raise TraceError("time marker payload of %d bytes" % len(r.payload))
            corr, text = 0, b""
        else:
            raise TraceError("unknown annotation kind %d" % r.kind)
        out.append(Annotation(r.kind, corr, text, r.pid, r.tid, r.timestamp, r.payload))
    return out


def begin_payload_size(text_len):
    """Payload bytes of a begin or marker record for a text of text_len bytes."""
    return 8 + ((text_len + 8) // 8) * 8


def ranges(anns):
    """Pairs begin and end records by correlation id: {id: (begin, end)}.
    Raises on an id begun twice, an end without begin, or a begin without end."""
    begins, pairs = {}, {}
    for a in anns:
        if a.kind == BEGIN:
            if a.correlation in begins or a.correlation in pairs:
                raise TraceError("id %d begun twice" % a.correlation)
            begins[a.correlation] = a
        elif a.kind == END:
            b = begins.pop(a.correlation, None)
            if b is None:
                raise TraceError("end of id %d without its begin" % a.correlation)
            pairs[a.correlation] = (b, a)
    if begins:
        raise TraceError("begins without end: %s" % sorted(begins)[:10])
    return pairs


# CPU records: the hardware type, the record kinds, and their payloads.
HW_CPU = 0
(CPU_CONFIGURATION, CPU_SAMPLE, CPU_THROTTLE, CPU_UNTHROTTLE, CPU_LOST, CPU_READ, CPU_MMAP,
 CPU_FORK, CPU_EXIT) = range(9)

_CPU_CONFIG = struct.Struct("<QQQIIQQ")  # config, config1, config2, type, precise, period, id
_CPU_IDS = struct.Struct("<QQ")  # id, stream_id: the start of every other payload
_CPU_MMAP = struct.Struct("<QQQQQQ")  # id, stream_id, addr, len, pgoff, strsize
assert _CPU_CONFIG.size == 48 and _CPU_MMAP.size == 48


@dataclass
class CpuRecord:
    kind: int
    cpu: int  # the device id: low 8 bits of the CPU number
    pid: int
    tid: int
    timestamp: int
    chain: list  # SAMPLE: the call-chain entries as flat addresses, two per entry
    fields: dict  # the payload's fields by name


def _cpu_fields(r):
    p, n = r.payload, len(r.payload)

    def need(size):
        if n != size:
            raise TraceError("CPU record kind %d with a %d-byte payload (not %d)"
                             % (r.kind, n, size))

    if r.kind != CPU_SAMPLE and r.call_chain:
        raise TraceError("CPU record kind %d with a call chain" % r.kind)
    if r.kind == CPU_CONFIGURATION:
        need(48)
        if r.pid != r.tid:
            raise TraceError("configuration record with pid %d != tid %d" % (r.pid, r.tid))
        keys = ("config", "config1", "config2", "type", "precise", "sample_period", "format_id")
        return dict(zip(keys, _CPU_CONFIG.unpack(p)))
    if r.kind == CPU_MMAP:
        if n < 56 or n % 8:
            raise TraceError("mmap record with a %d-byte payload" % n)
        keys = ("id", "stream_id", "addr", "len", "pgoff", "strsize")
        f = dict(zip(keys, _CPU_MMAP.unpack_from(p)))
        size = f["strsize"]
        # The name and its NUL, rounded up to a multiple of 8 bytes.
        if n - 48 != (size + 8) // 8 * 8 or p[48 + size] != 0:
            raise TraceError("mmap record: name of %d bytes in a %d-byte area"
                             % (size, n - 48))
        f["filename"] = bytes(p[48:48 + size])
        return f
    if r.kind == CPU_SAMPLE:
        need(24)
        return dict(zip(("ip", "id", "stream_id"), struct.unpack("<QQQ", p)))
    if r.kind in (CPU_THROTTLE, CPU_UNTHROTTLE):
        need(16)
        return dict(zip(("id", "stream_id"), _CPU_IDS.unpack(p)))
    if r.kind == CPU_LOST:
        need(24)
        return dict(zip(("id", "stream_id", "lost"), struct.unpack("<QQQ", p)))
    if r.kind in (CPU_FORK, CPU_EXIT):
        need(24)
        return dict(zip(("id", "stream_id", "ppid", "ptid"), struct.unpack("<QQII", p)))
    raise TraceError("unknown CPU record kind %d" % r.kind)


def cpu_records(trace):
    """The CPU records of a trace in file order, with their payloads decoded
    and checked against the layout of each kind."""
    out = []
    for r in trace.records():
        if r.hw_type != HW_CPU:
            continue
        fields = _cpu_fields(r)
        chain = [a for entry in r.call_chain for a in entry]
        out.append(CpuRecord(r.kind, r.device, r.pid, r.tid, r.timestamp, chain, fields))
    return out
