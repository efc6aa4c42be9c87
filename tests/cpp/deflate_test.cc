/*
 * Checks that one QVPDeflater, reused for buckets of 300000, 5000 and 70000 bytes at levels 1, 6
 * and 9, gives the same bytes as zlib's compress2. It also checks this when the deflater gives its
 * buffers back before the next bucket.
 */
#include "qvprof/io/qvpdeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvprofiler {
namespace {

std::vector<uint8_t> records(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // Each byte is ((i * 131 + seed) % 251) reduced modulo i % 7 + 2, so it stays below 8 and
  // repeats in short cycles. That gives input that actually compresses; for example, i = 0 with
  // seed 1 gives 1 % 2 = 1.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed) % 251 % (i % 7 + 2));
  return out;
}

std::vector<uint8_t> with_compress2(const std::vector<uint8_t>& in, int level) {
  // compressBound is the worst-case output size, so neither compressor runs out of room; len then
  // shrinks to the bytes really written.
  uLongf len = compressBound(in.size());
  std::vector<uint8_t> out(len);
  EXPECT_EQ(compress2(out.data(), &len, in.data(), in.size(), level), Z_OK);
  out.resize(len);
  return out;
}

std::vector<uint8_t> with_deflater(QVPDeflater* d, const std::vector<uint8_t>& in, int level) {
  unsigned long len = compressBound(in.size());
  std::vector<uint8_t> out(len);
  EXPECT_EQ(d->compress(level, out.data(), &len, in.data(), in.size()), Z_OK);
  out.resize(len);
  return out;
}

// One stream for every bucket gives compress2's bytes, also for a bucket
// compressed after the stream's buffers were given back (an idle child).
TEST(Deflater, SameBytesAsCompress2AfterPagesAreGivenBack) {
  for (int level : {1, 6, 9}) {
    QVPDeflater d;
    const std::vector<uint8_t> buckets[] = {records(300000, 1), records(5000, 2),
                                            records(70000, 3)};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(with_deflater(&d, buckets[i], level), with_compress2(buckets[i], level))
          << "level " << level << " bucket " << i;
      // A nonzero arena after compressing shows the stream still holds buffers, so the release
      // below really frees something before the next bucket.
      EXPECT_GT(d.arena_bytes(), 0u);
      d.release_idle_pages();
    }
  }
}

}  // namespace
}  // namespace qvprofiler
