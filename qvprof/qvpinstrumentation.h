// The function table offered to instrumented libraries loaded in the same
// process, and the walks that install it and give each library its own
// default table back. The layout of QVPIFuncTable_t is shared with those
// libraries and is fixed.
#pragma once

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvprof/qvpexport.h"
#include "qvprof/status.h"

extern "C" {

typedef uint64_t QVPI_AnnotationToken_t;
typedef QVPI_AnnotationToken_t (*qvpi_annotation_start_fptr_t)(const char* msg, uint64_t msg_len);
typedef void (*qvpi_annotation_end_fptr_t)(QVPI_AnnotationToken_t token);
typedef void (*qvpi_marker_fptr_t)(const char* msg, uint64_t msg_len);
typedef void (*QVPINonCallable_fptr)(void);

typedef struct QVPIFuncTable_t {
  uint64_t tableVersion;
  qvpi_annotation_start_fptr_t annotation_start_fptr;
  qvpi_annotation_end_fptr_t annotation_end_fptr;
  qvpi_marker_fptr_t annotation_marker_fptr;
  QVPINonCallable_fptr* ann_table[5];
} QVPIFuncTable_t;

// The entry points the library-side exports: the first installs a table,
// the second returns the library's own default table.
typedef void (*qvpi_update_functable_t)(QVPIFuncTable_t* table);
typedef QVPIFuncTable_t* (*qvpi_get_default_functable_t)(void);

// The profiler's table: tableVersion 0, the three annotation entry points
// ann_begin, ann_end and ann_marker (file-local functions of qvprof.cc,
// reachable only through this table; once the profiler is gone they do
// nothing and ann_begin returns 0), and ann_table slots 1-3 pointing at this
// table's own fields 1-3. Fixed at load time and never changed.
extern QVP_EXPORT QVPIFuncTable_t instrumentation_funcs;

}  // extern "C"

static_assert(sizeof(QVPIFuncTable_t) == 72, "QVPIFuncTable_t is 72 bytes");
static_assert(offsetof(QVPIFuncTable_t, tableVersion) == 0, "tableVersion offset");
static_assert(offsetof(QVPIFuncTable_t, annotation_start_fptr) == 8, "start offset");
static_assert(offsetof(QVPIFuncTable_t, annotation_end_fptr) == 16, "end offset");
static_assert(offsetof(QVPIFuncTable_t, annotation_marker_fptr) == 24, "marker offset");
static_assert(offsetof(QVPIFuncTable_t, ann_table) == 32, "ann_table offset");

namespace qvprofiler {

// Offers table to every loaded library that exports QVPI_update_functable
// itself. FAILURE "Failed to find hook functions" when none does.
Status update_tables(QVPIFuncTable_t* table);

// Hands every library that exports both entry points itself its own
// default table. FAILURE "Failed to find hook functions" when none does.
Status restore_default_tables();

}  // namespace qvprofiler
