/*
 * Turns the records of one perf ring buffer into CPU trace records. process_pages checks the
 * ring's control page, walks each record between tail and head, copies a record that wraps the
 * data area's end into the caller's buffer, and passes it to parse_event. parse_event hands
 * samples to parse_sample and reads the trailing sample-identity block of other kinds with
 * read_identity. Every field is read through a FieldReader bounded to its record, and the tail is
 * stored back after each record so the kernel can reuse that space.
 */
#include "qvprof/cpu/processpages.h"

#include <cstring>

#include "qvprof/cpu/perfsys.h"
#include "qvprof/cpu/qvpperfevents.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

using namespace perfevent;

namespace {

// Reads fields of one record front to back, never past its end. A read past
// the end yields 0 and marks the reader short.
class FieldReader {
 public:
  // pos_ never exceeds n_, so remaining() cannot wrap.
  FieldReader(const char* p, size_t n) : p_(p), n_(n) {}
  uint64_t u64() {
    uint64_t v = 0;
    // Because pos_ stays at most n_, this sum cannot wrap. Moving pos_ to the end makes every
    // later read fail and remaining() return 0, so a short record yields zeros instead of fields
    // read from a shifted offset.
    if (pos_ + 8 > n_) {
      short_ = true;
      pos_ = n_;
      return 0;
    }
    memcpy(&v, p_ + pos_, 8);
    pos_ += 8;
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    if (pos_ + 4 > n_) {
      short_ = true;
      pos_ = n_;
      return 0;
    }
    memcpy(&v, p_ + pos_, 4);
    pos_ += 4;
    return v;
  }
  // Points at the next unread byte; together with remaining() it bounds a variable-size tail such
  // as a call chain or a file name.
  const char* here() const { return p_ + pos_; }
  size_t remaining() const { return n_ - pos_; }
  bool is_short() const { return short_; }

 private:
  const char* p_;
  size_t n_;
  size_t pos_ = 0;
  bool short_ = false;
};

// The sample-identity fields, 0 where the sample type leaves them out.
struct Identity {
  uint32_t pid = 0, tid = 0, cpu = 0;
  uint64_t time = 0, id = 0, stream_id = 0;
};

// Reads the block that sample_id_all appends to non-sample records, in this order: TID, TIME, ID,
// STREAM_ID, CPU, IDENTIFIER. p and n cover the last sample_id_size(st) bytes of the record.
Identity read_identity(const char* p, size_t n, uint64_t st) {
  FieldReader r(p, n);
  Identity id;
  if (st & PERF_SAMPLE_TID) {
    id.pid = r.u32();
    id.tid = r.u32();
  }
  if (st & PERF_SAMPLE_TIME) id.time = r.u64();
  if (st & PERF_SAMPLE_ID) id.id = r.u64();
  if (st & PERF_SAMPLE_STREAM_ID) id.stream_id = r.u64();
  if (st & PERF_SAMPLE_CPU) {
    id.cpu = r.u32();
    // The 4 bytes after cpu are skipped, which is why sample_id_size counts CPU as 8 bytes.
    r.u32();
  }
  // In this block the identifier comes last and, when present, replaces an id read above.
  if (st & PERF_SAMPLE_IDENTIFIER) id.id = r.u64();
  return id;
}

// Walks a sample body in the kernel's field order, keeping identity, ip and the call chain, and
// skipping ADDR and PERIOD; fields after the call chain are not read. Returns false when the chain
// was cut to fit, or when the fixed fields ran past the body, in which case nothing is written.
bool parse_sample(const char* body, size_t n, uint64_t st, QVPBufferRecordHelper* rh) {
  FieldReader r(body, n);
  Identity s;
  uint64_t ip = 0, nr = 0;
  const uint64_t* ips = nullptr;
  bool sound = true;
  // In a sample IDENTIFIER comes first, unlike in the identity block; a later ID overwrites it.
  if (st & PERF_SAMPLE_IDENTIFIER) s.id = r.u64();
  if (st & PERF_SAMPLE_IP) ip = r.u64();
  if (st & PERF_SAMPLE_TID) {
    s.pid = r.u32();
    s.tid = r.u32();
  }
  if (st & PERF_SAMPLE_TIME) s.time = r.u64();
  if (st & PERF_SAMPLE_ADDR) r.u64();
  if (st & PERF_SAMPLE_ID) s.id = r.u64();
  if (st & PERF_SAMPLE_STREAM_ID) s.stream_id = r.u64();
  if (st & PERF_SAMPLE_CPU) {
    s.cpu = r.u32();
    r.u32();
  }
  if (st & PERF_SAMPLE_PERIOD) r.u64();
  // Read values come next and have a layout of their own: a sample type
  // with them is refused when configuring, and no call chain is taken here.
  if ((st & PERF_SAMPLE_CALLCHAIN) && !(st & PERF_SAMPLE_READ)) {
    nr = r.u64();
    // The chain is cut to the whole entries left in the body. With nr 5 and 24 bytes left, fit is
    // 3, so three entries are kept and the record is reported malformed.
    const uint64_t fit = r.remaining() / 8;
    if (nr > fit) {
      nr = fit;
      sound = false;
    }
    // ips points into the record, or into the caller's copy of a wrapped one, so it is used before
    // the record's space is handed back.
    ips = reinterpret_cast<const uint64_t*>(r.here());
  }
  // This check comes after the chain count is read, so a count that runs past the body is also
  // dropped unwritten.
  if (r.is_short()) return false;
  const uint32_t entries = callchain_entries(nr);
  auto w = rh->new_record(s.time, cpu_event_word(s.cpu, SAMPLE), static_cast<int32_t>(s.pid),
                          static_cast<int32_t>(s.tid), static_cast<uint16_t>(entries),
                          sizeof(QVPPerfSample));
  if (!w) return sound;  // refused: counted by the helper
  // Without a call chain nr stays 0 and ips stays null, so nothing is packed.
  if (nr != 0) pack_callchain(ips, nr, w.get_callchain_array());
  auto* p = static_cast<QVPPerfSample*>(w.get_payload_store());
  p->ip = ip;
  p->id = s.id;
  p->stream_id = s.stream_id;
  return sound;
}

}  // namespace

// Each selected field takes 8 bytes, TID and CPU included: TID, TIME and CPU give 24.
size_t sample_id_size(uint64_t st) {
  size_t n = 0;
  if (st & PERF_SAMPLE_TID) n += 8;
  if (st & PERF_SAMPLE_TIME) n += 8;
  if (st & PERF_SAMPLE_ID) n += 8;
  if (st & PERF_SAMPLE_STREAM_ID) n += 8;
  if (st & PERF_SAMPLE_CPU) n += 8;
  if (st & PERF_SAMPLE_IDENTIFIER) n += 8;
  return n;
}

// Each carried kind other than a sample must hold its fixed fields plus the identity block, and is
// written with the identity's time and cpu. Kinds not listed are consumed with true.
bool parse_event(int cpu, uint64_t st, const perf_event_header* ehdr, QVPBufferRecordHelper* rh) {
  (void)cpu;
  const char* rec = reinterpret_cast<const char*>(ehdr);
  const size_t size = ehdr->size;
  // Without this check, body_size would wrap for a size below the header's own.
  if (size < sizeof(perf_event_header)) return false;
  const char* body = rec + sizeof(perf_event_header);
  const size_t body_size = size - sizeof(perf_event_header);
  if (ehdr->type == PERF_RECORD_SAMPLE) return parse_sample(body, body_size, st, rh);

  // fixed is the byte count of each kind's fields before any name or identity block; it only
  // serves to reject records too short for them.
  size_t fixed;
  switch (ehdr->type) {
    case PERF_RECORD_MMAP: fixed = 32; break;                        // pid tid addr len pgoff
    case PERF_RECORD_LOST: fixed = 16; break;                        // id lost
    case PERF_RECORD_EXIT: case PERF_RECORD_FORK: fixed = 24; break;  // pid ppid tid ptid time
    case PERF_RECORD_THROTTLE: case PERF_RECORD_UNTHROTTLE: fixed = 24; break;
    default: return true;  // kinds not carried: consumed without a record
  }
  const size_t id_size = sample_id_size(st);
  // Example: an MMAP record under TID, TIME and CPU needs a body of at least 32 + 24 = 56 bytes.
  if (body_size < fixed + id_size) return false;
  // The identity block ends the record, so it is read from the last id_size bytes.
  const Identity id = read_identity(rec + size - id_size, id_size, st);
  // This reader stops before the identity block, so an MMAP file name cannot run into it.
  FieldReader r(body, body_size - id_size);
  // The device comes from the cpu the kernel wrote, not from the cpu argument; it is 0 when the
  // sample type lacks CPU.
  const uint32_t word_cpu = id.cpu;

  switch (ehdr->type) {
    case PERF_RECORD_MMAP: {
      r.u32();  // pid and tid: the identity fields stand in for them
      r.u32();
      const uint64_t addr = r.u64(), len = r.u64(), pgoff = r.u64();
      const char* name = r.here();
      const size_t room = r.remaining();
      const size_t n = strnlen(name, room);
      // A name that fills its room without a NUL is still written, cut to that room, but the
      // record is reported malformed.
      const bool terminated = n < room;
      // The area always leaves room for the NUL: a name of 8 characters takes 16 bytes, giving a
      // 64-byte payload.
      const uint32_t payload = sizeof(QVPPerfMMap) + mmap_name_area(n);
      // The payload must fit the helper's 16-bit size argument; a larger one is reported malformed
      // and not written.
      if (payload > 0xFFFF) return false;
      auto w = rh->new_record(id.time, cpu_event_word(word_cpu, MMAP),
                              static_cast<int32_t>(id.pid), static_cast<int32_t>(id.tid), 0,
                              static_cast<uint16_t>(payload));
      if (!w) return terminated;
      auto* p = static_cast<QVPPerfMMap*>(w.get_payload_store());
      p->id = id.id;
      p->stream_id = id.stream_id;
      p->addr = addr;
      p->len = len;
      p->pgoff = pgoff;
      p->strsize = n;
      memcpy(p->filename, name, n);
      p->filename[n] = '\0';
      return terminated;
    }
    case PERF_RECORD_LOST: {
      r.u64();  // the record's own id: the identity id stands in for it
      const uint64_t lost = r.u64();
      auto w = rh->new_record(id.time, cpu_event_word(word_cpu, LOST),
                              static_cast<int32_t>(id.pid), static_cast<int32_t>(id.tid), 0,
                              sizeof(QVPPerfLost));
      if (!w) return true;
      auto* p = static_cast<QVPPerfLost*>(w.get_payload_store());
      p->id = id.id;
      p->stream_id = id.stream_id;
      p->lost = lost;
      return true;
    }
    case PERF_RECORD_EXIT:
    case PERF_RECORD_FORK: {
      // These kinds write the record's own pid and tid, with the parent's pair in the payload; the
      // trailing time field is not read, since the identity block supplies the time.
      const uint32_t pid = r.u32(), ppid = r.u32(), tid = r.u32(), ptid = r.u32();
      const uint32_t kind = ehdr->type == PERF_RECORD_FORK ? FORK : EXIT;
      auto w = rh->new_record(id.time, cpu_event_word(word_cpu, kind), static_cast<int32_t>(pid),
                              static_cast<int32_t>(tid), 0, sizeof(QVPPerfExitFork));
      if (!w) return true;
      auto* p = static_cast<QVPPerfExitFork*>(w.get_payload_store());
      p->id = id.id;
      p->stream_id = id.stream_id;
      p->ppid = ppid;
      p->ptid = ptid;
      return true;
    }
    // Only THROTTLE and UNTHROTTLE reach here, because the first switch returned for every other
    // kind.
    default: {  // throttle, unthrottle
      const uint32_t kind = ehdr->type == PERF_RECORD_THROTTLE ? THROTTLE : UNTHROTTLE;
      auto w = rh->new_record(id.time, cpu_event_word(word_cpu, kind),
                              static_cast<int32_t>(id.pid), static_cast<int32_t>(id.tid), 0,
                              sizeof(QVPPerfThrottle));
      if (!w) return true;
      auto* p = static_cast<QVPPerfThrottle*>(w.get_payload_store());
      p->id = id.id;
      p->stream_id = id.stream_id;
      return true;
    }
  }
}

namespace {

// Marks the ring broken for good, logs the two values behind the finding, and returns false so
// that callers can return it directly.
bool damaged(int cpu, PerfRing* ring, const char* why, uint64_t a, uint64_t b) {
  ring->broken = true;
  LOG(ERROR) << "Perf ring buffer " << cpu << " is damaged: " << why << " (" << a << ", " << b
             << "); reading of this ring ends";
  return false;
}

}  // namespace

// Each record is consumed once, whether parsed, skipped or counted as malformed; only damage to
// the ring itself stops the walk, and tail then stays after the last record read.
bool process_pages(int cpu, PerfRing* ring, void** page_buffer, size_t* page_buffer_size,
                   QVPBufferRecordHelper* rh, PerfSys* sys) {
  if (ring->broken) return false;
  perf_event_mmap_page* page = ring->page;
  // The kernel publishes records before it moves data_head: acquire keeps
  // every record read after this load.
  const uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
  uint64_t tail = __atomic_load_n(&page->data_tail, __ATOMIC_RELAXED);
  const uint64_t data_size = __atomic_load_n(&page->data_size, __ATOMIC_RELAXED);
  // The offsets and copies below are bounded by data_size, so it must be the size that was mapped.
  if (data_size != ring->data_size) {
    return damaged(cpu, ring, "data size differs from the mapped size", data_size,
                   ring->data_size);
  }
  // head - tail is unsigned, so a tail ahead of head wraps to a huge value and is caught here as
  // well.
  if (head - tail > data_size || (tail & 7) != 0) {
    return damaged(cpu, ring, "head and tail do not describe the data area", head, tail);
  }
  char* base = reinterpret_cast<char*>(page) + PerfSys::PageSize();
  // The mask gives the offset within the area because perf data areas are a power of two in size:
  // with 65536 bytes, a tail of 70000 lands at 4464.
  const uint64_t mask = data_size - 1;

  while (tail != head) {
    const uint64_t avail = head - tail;
    const uint64_t off = tail & mask;
    // Records are multiples of 8 long and start 8-aligned, and the data size
    // is a multiple of 8: a header never wraps.
    perf_event_header hdr;
    if (avail < sizeof(hdr)) return damaged(cpu, ring, "partial record header", avail, tail);
    memcpy(&hdr, base + off, sizeof(hdr));
    const uint64_t esize = hdr.size;
    // A record must be at least its header, keep 8-byte alignment and lie wholly within the
    // published bytes; a size of 0 would otherwise never advance tail.
    if (esize < sizeof(hdr) || (esize & 7) != 0 || esize > avail) {
      return damaged(cpu, ring, "record size outside the published data", esize, avail);
    }
    const perf_event_header* ehdr;
    bool have = true;
    // A record that ends at or before the area's end is parsed in place.
    if (off + esize <= data_size) {
      ehdr = reinterpret_cast<const perf_event_header*>(base + off);
    } else {
      // The copy buffer only grows. Its size drops to 0 when the allocation fails, so the next
      // wrapped record tries again.
      if (*page_buffer_size < esize) {
        sys->Free(*page_buffer);
        *page_buffer = sys->Malloc(esize);
        *page_buffer_size = *page_buffer ? esize : 0;
        if (*page_buffer == nullptr) {
          LOG(ERROR) << "Failed to allocate page buffer!";
          have = false;
        }
      }
      // Example: with data_size 4096, off 4088 and esize 24, 8 bytes come from the end of the area
      // and 16 from its start.
      const uint64_t chunk1 = data_size - off;
      if (have) {
        memcpy(*page_buffer, base + off, chunk1);
        memcpy(static_cast<char*>(*page_buffer) + chunk1, base, esize - chunk1);
      }
      ehdr = static_cast<const perf_event_header*>(*page_buffer);
    }
    // A wrapped record with no buffer is counted as skipped. A malformed one is counted, and only
    // the first in each ring is logged.
    if (!have) {
      ++ring->skipped;
    } else if (!parse_event(cpu, ring->sample_type, ehdr, rh)) {
      if (ring->malformed++ == 0) {
        LOG(WARNING) << "Malformed perf record of type " << hdr.type << " and size " << esize
                     << " in ring buffer " << cpu << "; its fields were bounded by its size";
      }
    }
    // tail moves past every record, written or not, so no record is read twice.
    tail += esize;
    // Every read of the record happens before the kernel may reuse its space.
    __atomic_store_n(&page->data_tail, tail, __ATOMIC_RELEASE);
  }
  return true;
}

}  // namespace qvprofiler
