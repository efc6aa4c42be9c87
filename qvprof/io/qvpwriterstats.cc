/*
 * Computes the writer thread's run statistics from bucket-writer counters and formats them into
 * log lines. Totals of rotated-away files are summed with RunTotals::add, then merged with the
 * live writer's counters only when the run summary is logged; ratios and bandwidths guard against
 * zero divisors.
 */
#include "qvprof/io/qvpwriterstats.h"

#include <chrono>

#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"

namespace qvprofiler {

namespace {

// Bytes per microsecond as mebibytes per second, cut after the third decimal.
double bandwidth(uint64_t bytes, uint64_t us) {
  // No elapsed time gives 0 rather than a division by zero.
  if (us == 0) return 0.0;
  // Truncating through uint64_t keeps three decimals; for example, 1048576 bytes over 1000000 us
  // gives 1000000 / 1000000 * 1000 = 1000, so 1.0 is returned.
  return static_cast<double>(static_cast<uint64_t>(bytes * 0.95367431640625 / us * 1000)) /
         1000.0;
}

// Reports a over b, for example uncompressed over written bytes; a zero b gives 0.
double ratio(uint64_t a, uint64_t b) {
  return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b) * 1000.0 / 1000.0;
}

}  // namespace

void RunTotals::add(const RunTotals& more) {
  buckets += more.buckets;
  records += more.records;
  written += more.written;
  uncompressed += more.uncompressed;
}

// The writer's counters cover every bucket it wrote, so this snapshot must be taken before the
// writer is deleted by a rotation.
RunTotals run_totals(const QVPBucketWriter& writer, uint32_t buckets) {
  RunTotals t;
  t.buckets = buckets;
  t.records = writer.get_total_records_written();
  t.written = writer.get_written_bytes();
  t.uncompressed = writer.get_uncompressed_bytes();
  return t;
}

// Uses the steady clock so that wall-clock changes do not distort the durations.
uint64_t steady_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void log_rotation(const std::string& filename, uint32_t num_buckets, const QVPBucketWriter& w) {
  VLOG(1) << "Rotating file " << quoted_text(filename) << ", number of buckets= " << num_buckets
          << ", number of records= " << w.get_total_records_written()
          << ", max uncompressed bucket size =" << w.get_max_bucket_size()
          << ", max compressed bucket size= " << w.get_max_compressed_size()
          << ", total written bytes= " << w.get_written_bytes()
          << ", total uncompressed bytes= " << w.get_uncompressed_bytes()
          << ", compression ratio= " << ratio(w.get_uncompressed_bytes(), w.get_written_bytes());
}

void log_run_summary(const RunTotals& rotated, uint32_t buckets, const QVPBucketWriter* writer,
                     uint64_t start_us, uint64_t spin_us, uint32_t rotation_id) {
  // Buckets of rotated files plus those of the current file; zero means the run wrote nothing, and
  // no summary is logged.
  const uint64_t b = rotated.buckets + buckets;
  if (b < 1) return;
  const uint64_t elapsed = steady_us() - start_us;
  // Clamped at zero so a spin time above the elapsed time cannot underflow.
  const uint64_t work = elapsed > spin_us ? elapsed - spin_us : 0;
  // A null writer (no file open at the end) adds nothing to the totals.
  const uint64_t n = rotated.records + (writer ? writer->get_total_records_written() : 0);
  const uint64_t c = rotated.written + (writer ? writer->get_written_bytes() : 0);
  const uint64_t u = rotated.uncompressed + (writer ? writer->get_uncompressed_bytes() : 0);
  LOG(INFO) << "Writer thread spin duration= " << spin_us << "us, number of buckets= " << b
            << ", number of records= " << n << ", total time= " << (elapsed / 1000) / 1000.0
            << "s, work time= " << (work / 1000) / 1000.0
            << "s, average buckets/s=" << (elapsed ? b * 1000000.0 / elapsed : 0.0)
            << "s, effective buckets/s=" << (work ? b * 1000000.0 / work : 0.0)
            << ", max uncompressed bucket size =" << (writer ? writer->get_max_bucket_size() : 0)
            << ", max compressed bucket size= "
            << (writer ? writer->get_max_compressed_size() : 0) << ", total written bytes= " << c
            << ", total uncompressed bytes= " << u << ", compression ratio= " << ratio(u, c)
            << ", average compressed bandwidth= " << bandwidth(c, elapsed)
            << " MB/s, effective compressed bandwidth= " << bandwidth(c, work)
            << " MB/s,  average uncompressed bandwidth= " << bandwidth(u, elapsed)
            << " MB/s. Last file rotation id= " << rotation_id;
}

}  // namespace qvprofiler
