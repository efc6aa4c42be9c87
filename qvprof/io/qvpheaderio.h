// The header of a trace file open for writing, on its descriptor: read back
// (to continue a suspended file) and written over the file's first bytes
// (when the file is made, and again whenever its counts change: at a
// rotation, a suspend and a stop). The layout is qvpfile.h's.
//
// Called by whichever thread owns the file at the time (QVPWriterFile: the
// controlling thread while no writer thread runs, the writer thread while it
// runs), never by two at once on one descriptor. Takes no lock. Reading
// allocates the header block; a successful write allocates nothing.
#pragma once

#include "qvprof/io/qvpfile.h"
#include "qvprof/status.h"
#include "qvprof/utils/env.h"

namespace qvprofiler {

// Reads the whole header (88 + P bytes) of the file open as fd into *hdr,
// which stays as it was on a failure: the file must begin with the magic
// and hold all of the header that its text lengths describe.
Status read_file_header(int fd, FileHeaderPtr* hdr);

// Writes hdr (88 + P bytes) over the first bytes of the file open as fd,
// through env. The file offset is put back where it was when it lay beyond
// the header (a file holding buckets), and also after a failure. A failure
// is FAILURE with the reason alone as its message (the system's, or that
// the write made no progress): the caller names the file.
Status write_file_header(int fd, const QVPFileHeader* hdr, Env* env);

}  // namespace qvprofiler
