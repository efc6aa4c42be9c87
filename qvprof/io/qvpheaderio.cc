/*
 * Reads and writes a trace file's header at offset 0 of an open descriptor. Reading checks the
 * size and the magic before it relies on the header's variable extent. Writing seeks to the start
 * and then restores the caller's offset.
 */
#include "qvprof/io/qvpheaderio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qvprofiler {

Status read_file_header(int fd, FileHeaderPtr* hdr) {
  struct stat st;
  // The fixed part must be present first, because its text lengths give the full extent.
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFileHeaderSize)) {
    return Status(error::FAILURE, "Not enough bytes to read the header!");
  }
  QVPFileHeader fixed;
  if (!read_exact_at(fd, &fixed, kFileHeaderSize, 0)) {
    return Status(error::FAILURE, "Couldn't read the header!");
  }
  if (std::memcmp(fixed.key, kFileMagic, sizeof(kFileMagic)) != 0) {
    return Status(error::FAILURE, "Not a trace file header!");
  }
  // The header's extent comes from all of its text lengths and must lie
  // inside the file.
  const size_t total = get_header_size(&fixed);
  if (static_cast<uint64_t>(st.st_size) < total) {
    return Status(error::FAILURE, "Not enough bytes to read the header!");
  }
  // The whole header is read into a local buffer, so *hdr changes only once every check has
  // passed.
  std::string bytes(total, '\0');
  if (!read_exact_at(fd, &bytes[0], total, 0)) {
    return Status(error::FAILURE, "Couldn't read the header!");
  }
  *hdr = copy_file_header(bytes.data(), bytes.size());
  return Status::OK();
}

Status write_file_header(int fd, const QVPFileHeader* hdr, Env* env) {
  // The offset is saved so that later appends go on after the buckets once the header is
  // rewritten.
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  const size_t n = get_header_size(hdr);
  size_t w = 0;
  int err = 0;
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    w = env->WriteFully(fd, hdr, n, &err);
  } else {
    err = errno;
  }
  if (w == n) {
    // When pos is at or below n, as in a fresh file, the offset is left at n, the header's end.
    if (pos > static_cast<off_t>(n)) ::lseek(fd, pos, SEEK_SET);
    return Status::OK();
  }
  if (pos >= 0) ::lseek(fd, pos, SEEK_SET);
  return Status(error::FAILURE, err != 0 ? strerror(err) : "the write made no progress");
}

}  // namespace qvprofiler
