// Control interface of the fake CUPTI library used by the GPU tests.
//
// The fake is a shared library with the SONAME libcupti.so.13. It exports
// the ten CUPTI operations the GPU collector calls, with CUPTI's own
// signatures, and the C functions below, through which a test drives it.
// The collector finds it with no switch in the product code:
//   - C++ tests link it, so the collector's dlopen("libcupti.so.13") finds
//     it already loaded: every tests/cpp/*_test.cc that includes a header of
//     tests/fake_cupti/ is linked with it by tests/cmake/fake_cupti.cmake,
//     and gets QVP_HAVE_FAKE_CUPTI=1, the CUDA include directories and the
//     directories of the variants (see that file); other programs call
//     qvp_use_fake_cupti(<target>). Without the CUDA toolkit nothing is
//     linked and QVP_HAVE_FAKE_CUPTI is undefined: guard such tests with it;
//   - programs started by a test (subprocesses, pytest) get its directory
//     in LD_LIBRARY_PATH before exec (the build tree's
//     tests/fake_cupti/lib; Python reaches these functions with
//     ctypes.CDLL("libcupti.so.13"), which then loads the same copy the
//     product will find).
// Tests reach these functions either directly (when linked) or through
// dlopen("libcupti.so.13", RTLD_NOLOAD) + dlsym; fake_cupti.h does the
// latter for C++. All functions are thread-safe unless said otherwise.
//
// The header needs no CUDA header: CUPTI values appear as plain integers
// (results as uint32_t CUptiResult values, kinds as CUpti_ActivityKind
// values, callback ids and domains as in cupti_callbacks.h).
//
// How the fake behaves (a model of a working CUPTI, by default):
//   - Every operation succeeds unless a test sets a result for it
//     (fake_cupti_set_result). An operation given a failing result does
//     nothing at all apart from logging the call and returning the result:
//     a failed cuptiSubscribe leaves *subscriber unchanged, a failed
//     cuptiActivityFlushAll completes no buffer, a failed cuptiGetTimestamp
//     leaves *timestamp unchanged, a failed cuptiGetResultString leaves *str
//     unchanged, a failed cuptiActivityGetNextRecord leaves *record unchanged.
//   - Natural results without a forced one, as the real library gives them:
//       cuptiSubscribe while a subscription exists ....... 39 (MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED)
//       cuptiSubscribe with a null subscriber address ..... 1 (INVALID_PARAMETER)
//       cuptiEnableDomain / cuptiUnsubscribe with a handle
//         that is not the current subscription (e.g. null)  1 (INVALID_PARAMETER)
//       cuptiActivityEnable/Disable of kind 0 or >= count . 21 (INVALID_KIND)
//       cuptiActivityRegisterCallbacks with a null function 1
//       cuptiActivityFlushAll before callbacks are registered 7 (INVALID_OPERATION)
//       cuptiGetResultString of a code it does not know .... 1, *str = "<unknown>"
//       cuptiGetTimestamp with a null pointer .............. 1
//   - One subscription at a time; handles are opaque, non-null and new for
//     every successful subscribe. cuptiUnsubscribe ends the subscription and
//     disables its domains. Registered buffer callbacks stay registered for
//     the life of the process (as in CUPTI); a later register replaces them.
//   - The fake never calls the client on its own initiative: a test makes it
//     call the trace callback (fake_cupti_fire_callback,
//     fake_cupti_driver_call) or the buffer callbacks (fake_cupti_request_*,
//     fake_cupti_complete_*, cuptiActivityFlushAll). It calls them only when
//     the model allows it:
//       trace callback: a subscription exists, its callback is not null, and
//         the call's domain is enabled on it;
//       bufferRequested: callbacks are registered and at least one activity
//         kind is enabled (FAKE_CUPTI_FORCE skips the kind check);
//       bufferCompleted: callbacks are registered, for a buffer the fake holds
//         (or the foreign area, fake_cupti_complete_foreign).
//     The decision is taken before any latch at the call point, so a latch
//     there stages a callback that is already "in flight" when the test
//     unsubscribes, disables or exits.
//   - Activity buffers: a buffer the client hands to bufferRequested is held
//     by the fake ("outstanding") until it is completed. Records are appended
//     to it by the test (fake_cupti_append_*). cuptiActivityFlushAll(1)
//     completes every outstanding buffer on the calling thread, in request
//     order, with validSize = the bytes filled (0 for an empty one);
//     cuptiActivityFlushAll(0) completes only those holding records.
//   - Activity records are real CUPTI 13 structures laid out back to back,
//     each at an 8-byte aligned offset, its size fixed by its kind
//     (fake_cupti_record_size): Kernel10 for kinds 3 and 10, Memcpy6 (1),
//     MemcpyPtoP4 (22), Memset4 (2), CUpti_ActivityAPI (4, 5),
//     Synchronization2 (38), Context3 (9), Name (11); any other kind is an
//     opaque 16-byte record whose first 4 bytes are the kind.
//     cuptiActivityGetNextRecord walks them like the real library:
//       buffer null ........................................ 1
//       next offset at or past validSize ..................... 12 (MAX_LIMIT_REACHED)
//       record at the next offset incomplete (runs past
//         validSize) or of kind 0 (INVALID) .................. 21 (INVALID_KIND),
//         every time, *record unchanged
//       otherwise ........................................... 0, *record = the record.
//   - cuptiGetVersion (outside the ten operations: never logged, no forced
//     result) reports the CUPTI_API_VERSION of the headers the fake was
//     built with, or what the test set (fake_cupti_set_api_version).
//   - Timestamps: cuptiGetTimestamp returns the wall clock (CLOCK_REALTIME
//     nanoseconds) unless the test sets a counter (fake_cupti_set_timestamp).
//   - Log: every call of the ten operations and every call the fake makes
//     into the client is appended to one ordered log with its arguments,
//     result, process id and thread id. An operation's entry is written when
//     it returns (its arguments then include what it stored; the entries of
//     the completions a flush makes come before the flush's own); a call into
//     the client gets one entry just before and one just after. The log lives in a MAP_SHARED
//     mapping made when the library is loaded, so the calls of a forked
//     child appear in the parent's log. With FAKE_CUPTI_LOG_FILE set in the
//     environment when the library loads, the log is a mapping of that file
//     instead (layout FakeCuptiLogFileHeader + entries), so the calls of an
//     exec'd program can be read afterwards.
//   - Fork: the fake's own locks are taken around fork (pthread_atfork), so
//     a child can use the fake; threads held at a latch in the parent do not
//     exist in the child. The fake's own thread does not exist in a
//     child; jobs queued there run on a new own thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_CUPTI_CONTROL_VERSION 1

// ---------------------------------------------------------------------------
// Operation and event codes: the op of a log entry, the op of
// fake_cupti_set_result (0..9 only) and the point of a latch.
enum FakeCuptiOp {
  // The ten CUPTI operations.
  FAKE_CUPTI_OP_ACTIVITY_ENABLE = 0,           // arg0 kind
  FAKE_CUPTI_OP_ACTIVITY_DISABLE = 1,          // arg0 kind
  FAKE_CUPTI_OP_SUBSCRIBE = 2,                 // arg0 &handle, arg1 callback, arg2 userdata,
                                               // arg3 handle stored (0 when none stored)
  FAKE_CUPTI_OP_ENABLE_DOMAIN = 3,             // arg0 enable, arg1 handle, arg2 domain
  FAKE_CUPTI_OP_UNSUBSCRIBE = 4,               // arg0 handle
  FAKE_CUPTI_OP_ACTIVITY_REGISTER_CALLBACKS = 5,  // arg0 bufferRequested, arg1 bufferCompleted
  FAKE_CUPTI_OP_ACTIVITY_FLUSH_ALL = 6,        // arg0 flag, arg1 buffers completed by the call
  FAKE_CUPTI_OP_GET_RESULT_STRING = 7,         // arg0 result asked about, arg1 text pointer given
  FAKE_CUPTI_OP_GET_TIMESTAMP = 8,             // arg0 timestamp given (0 when failed)
  FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD = 9,  // arg0 buffer, arg1 validSize,
                                               // arg2 record before, arg3 record after
  FAKE_CUPTI_NUM_OPS = 10,

  // Calls the fake makes into the client. The first entry of each pair is
  // logged just before the call (after any latch at that point), the
  // "_DONE" entry right after the client returned.
  FAKE_CUPTI_EV_TRACE_CALLBACK = 16,       // arg0 cbid, arg1 domain, arg2 site (0 enter, 1 exit),
                                           // arg3 correlationId
  FAKE_CUPTI_EV_TRACE_CALLBACK_DONE = 17,  // same arguments
  FAKE_CUPTI_EV_BUFFER_REQUESTED = 18,     // (no arguments)
  FAKE_CUPTI_EV_BUFFER_REQUESTED_DONE = 19,  // arg0 buffer, arg1 size, arg2 maxNumRecords
                                             // (as the client set them)
  FAKE_CUPTI_EV_BUFFER_COMPLETED = 20,     // arg0 buffer, arg1 size, arg2 validSize
  FAKE_CUPTI_EV_BUFFER_COMPLETED_DONE = 21,  // same arguments

  // Latch point only (not logged): cuptiActivityFlushAll has completed its
  // buffers and is about to return.
  FAKE_CUPTI_AT_FLUSH_RETURN = 22,

  FAKE_CUPTI_NUM_CODES = 23
};

// Flags of the request functions.
#define FAKE_CUPTI_FORCE 1u  // ask for a buffer even when no activity kind is enabled

// "Any value" for the match argument of fake_cupti_latch_arm.
#define FAKE_CUPTI_ANY UINT64_MAX

// ---------------------------------------------------------------------------
// Identity and reset.

// 1: this is the fake (the real library has no such symbol).
int fake_cupti_is_fake(void);

// Back to the state after loading: all results success, no subscription,
// no kind or domain enabled, no callbacks registered, no outstanding buffer,
// empty log and counters, latches released and disarmed, wall-clock
// timestamps, the headers' API version, log mask all on, latch timeout
// 60 s. Waits (bounded, 10 s) for the fake's own thread to become idle
// first. Call it only when no other thread is inside the fake (at the start
// and end of a test).
// Interned names stay valid. The log is shared with forked children: a
// reset in a child empties the parent's log too.
void fake_cupti_reset(void);

// Results of the real library on a machine without a GPU:
// cuptiActivityEnable, cuptiActivityDisable, cuptiSubscribe and
// cuptiActivityFlushAll fail with 999 (CUPTI_ERROR_UNKNOWN) every time;
// cuptiEnableDomain and cuptiUnsubscribe on the unset handle give 1
// naturally. fake_cupti_test compares them with the toolkit's library.
void fake_cupti_behave_without_gpu(void);

// Makes cuptiGetVersion report `version` until the next reset.
void fake_cupti_set_api_version(uint32_t version);

// ---------------------------------------------------------------------------
// Results.

// Makes operation op (FAKE_CUPTI_OP_*, 0..9) return `result` for its next
// `times` calls (times < 0: every call from now on; times 0 or result 0:
// back to normal behaviour). Any 32-bit value is allowed, also codes CUPTI
// does not define. A forced failure makes the call do nothing (see above).
void fake_cupti_set_result(int op, uint32_t result, int32_t times);

// ---------------------------------------------------------------------------
// State of the model.

// The current subscription handle (as a pointer value), or NULL.
void* fake_cupti_subscriber(void);
// The callback and user data of the current subscription (NULL when none).
void* fake_cupti_subscriber_callback(void);
void* fake_cupti_subscriber_userdata(void);
// 1 when `domain` is enabled on the current subscription.
int fake_cupti_domain_enabled(uint32_t domain);
// 1 when activity kind `kind` is enabled.
int fake_cupti_kind_enabled(uint32_t kind);
// Number of activity kinds enabled.
uint32_t fake_cupti_enabled_kind_count(void);
// 1 when buffer callbacks are registered.
int fake_cupti_callbacks_registered(void);

// ---------------------------------------------------------------------------
// Activity buffers.

// Calls the client's bufferRequested on the calling thread and returns the
// buffer it handed out (NULL when the client declined or the model did not
// allow the request; see fake_cupti_requests_declined). A non-null buffer
// becomes outstanding, with the size the client gave. flags: FAKE_CUPTI_FORCE.
uint8_t* fake_cupti_request_buffer(uint32_t flags);

// Queues `count` requests to the fake's own thread (like CUPTI's worker
// thread) and returns at once. The requests run one after the other.
void fake_cupti_request_buffers_async(uint32_t count, uint32_t flags);

// Queues the completion of `buffer` (NULL: the oldest outstanding one at the
// time the job runs) to the fake's own thread.
void fake_cupti_complete_buffer_async(uint8_t* buffer);

// Waits until the fake's own thread has run every queued job. 1 when idle,
// 0 on timeout.
int fake_cupti_own_thread_wait_idle(uint32_t timeout_ms);

// Kernel thread id of the fake's own thread (0 before it first ran a job).
int32_t fake_cupti_own_thread_tid(void);

// Number of buffers the fake holds (handed out and not yet completed).
uint32_t fake_cupti_outstanding_buffers(void);
// The i-th outstanding buffer in request order (NULL when i is too large).
uint8_t* fake_cupti_outstanding_buffer(uint32_t i);
// The size the client gave with an outstanding buffer (0 when unknown).
size_t fake_cupti_buffer_size(const uint8_t* buffer);
// Bytes of records appended so far to an outstanding buffer or the foreign
// area (0 when unknown).
size_t fake_cupti_buffer_filled(const uint8_t* buffer);
// Requests delivered to the client; requests where it handed out NULL;
// completions delivered (all counted since the last reset, this process).
uint64_t fake_cupti_requests_delivered(void);
uint64_t fake_cupti_requests_declined(void);
uint64_t fake_cupti_completions_delivered(void);

// Hands `buffer` (NULL: the oldest outstanding) to the client's
// bufferCompleted on the calling thread with validSize = its filled bytes,
// and forgets it. 0 on success, -1 when the fake does not hold the buffer
// or no callbacks are registered.
int fake_cupti_complete_buffer(uint8_t* buffer);

// Same with an exact validSize, e.g. 0 or more than the buffer's size.
int fake_cupti_complete_buffer_with(uint8_t* buffer, size_t valid_size);

// Makes the next completion of outstanding `buffer` (by whatever path:
// flush, complete, own thread) pass `valid_size` instead of its filled
// bytes. -1 when the fake does not hold the buffer.
int fake_cupti_override_valid_size(uint8_t* buffer, size_t valid_size);

// The foreign area: 64 KiB (plus 64 bytes in front) owned by the fake, never
// handed out by the client. Records can be appended to it like to a buffer
// (pass fake_cupti_foreign_buffer()). fake_cupti_complete_foreign hands it
// to bufferCompleted with the given validSize (size argument 65536).
// 0 on success, -1 when no callbacks are registered.
uint8_t* fake_cupti_foreign_buffer(void);
int fake_cupti_complete_foreign(size_t valid_size);

// ---------------------------------------------------------------------------
// Activity records.

// Size of the activity record of `kind` in a buffer (see the list above).
size_t fake_cupti_record_size(uint32_t kind);

// Builds a deterministic CUPTI 13 record of `kind` into out (at most cap
// bytes) and returns its size (0 when cap is too small). Every field comes
// from `seed` (start = seed * 1000, end = start + 500, correlationId =
// seed; ids, sizes and grid/block dimensions are small, distinct functions
// of seed, so a field read from the wrong offset shows), so a test can
// rebuild the record to check what the collector wrote, or change fields
// after building. For kinds 3 and 10 the name is an interned
// copy of `name` (NULL gives a record with a null name). Kind 38 gets
// synchronisation type (seed % 4) + 1. Other kinds without a structure get
// only their kind.
size_t fake_cupti_make_record(uint32_t kind, uint64_t seed, const char* name, void* out,
                              size_t cap);

// Appends a record (fake_cupti_record_size(kind) bytes, the kind read from
// its first 4 bytes; `size` must equal that size) to outstanding `buffer`
// (NULL: the newest outstanding one) or the foreign area. 0 on success,
// -1 unknown buffer, -2 the record does not fit, -3 wrong size.
int fake_cupti_append_record(uint8_t* buffer, const void* record, size_t size);

// fake_cupti_make_record + fake_cupti_append_record.
int fake_cupti_append_sample(uint8_t* buffer, uint32_t kind, uint64_t seed, const char* name);

// A copy of the len bytes at s, with a NUL after them, that stays valid for
// the life of the process (names of kernels in records).
const char* fake_cupti_intern(const char* s, size_t len);

// ---------------------------------------------------------------------------
// The trace (driver API) callback.

// Calls the subscribed callback once on the calling thread, when the model
// allows it (see above), with a CUpti_CallbackData holding callbackSite
// `site` (0 enter, 1 exit), functionName "cuFakeDriverFunction",
// symbolName `symbol` (may be NULL), correlationId `correlation_id` and
// correlationData `correlation_data` (may be NULL). Returns 1 when the
// callback was called, 0 when not.
int fake_cupti_fire_callback(uint32_t domain, uint32_t cbid, uint32_t site, const char* symbol,
                             uint32_t correlation_id, uint64_t* correlation_data);

// One driver API call (domain CUPTI_CB_DOMAIN_DRIVER_API) on the calling
// thread: fires ENTER, then EXIT, sharing one zeroed 64-bit correlationData
// slot. correlation_id 0 takes the next value of a process-wide counter
// (starting at 1). Returns bit 0 set when ENTER was delivered, bit 1 when
// EXIT was (each is decided on its own, as subscription state may change
// in between).
int fake_cupti_driver_call(uint32_t cbid, const char* symbol, uint32_t correlation_id);

// Client callbacks (trace and buffer) executing right now.
uint32_t fake_cupti_in_flight(void);
// Waits until none executes. 1 when idle, 0 on timeout.
int fake_cupti_wait_idle(uint32_t timeout_ms);

// Client callbacks that began after the session that allowed them had
// ended: a trace callback entered while its domain is no longer enabled (or
// no subscription exists), a buffer callback entered, outside a flush on the
// same thread, after every kind was disabled and a forced flush returned.
// Only a latch held across the teardown makes this non-zero; tests use it
// to check that they staged the race they meant to.
uint64_t fake_cupti_late_callbacks(void);

// ---------------------------------------------------------------------------
// Timestamps.

// cuptiGetTimestamp returns `first`, then first + step, first + 2 * step...
// (one atomic counter for all threads; step 0 gives a constant).
void fake_cupti_set_timestamp(uint64_t first, uint64_t step);
// Back to the wall clock.
void fake_cupti_use_real_clock(void);

// ---------------------------------------------------------------------------
// Latches: make the next thread(s) reaching a point wait there until the
// test releases them, to stage races.
//
// Points: FAKE_CUPTI_OP_* (entry of that CUPTI operation, before it does
// anything), FAKE_CUPTI_EV_TRACE_CALLBACK / _BUFFER_REQUESTED /
// _BUFFER_COMPLETED (just before the fake calls the client, after deciding
// to), FAKE_CUPTI_AT_FLUSH_RETURN. `match` filters on arg0 of the point's
// log entry (the cbid for a trace callback, the kind for enable/disable,
// the flag for a flush, the buffer for a completion...), except at
// FAKE_CUPTI_OP_GET_TIMESTAMP and FAKE_CUPTI_EV_BUFFER_REQUESTED, where it
// is compared with 0; FAKE_CUPTI_ANY matches all. A latch at
// FAKE_CUPTI_OP_GET_TIMESTAMP holds a thread inside the collector's trace
// callback (which takes timestamps); one at
// FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD holds the rotator in a buffer. `count` threads are
// caught, then the latch lets others pass; a held thread gives up after the
// latch timeout (counted in fake_cupti_latch_timeouts), so a failing test
// cannot hang.
void fake_cupti_latch_arm(int point, uint64_t match, uint32_t count);
// Waits until at least n threads are held at point. 1 when so, 0 on timeout.
int fake_cupti_latch_wait(int point, uint32_t n, uint32_t timeout_ms);
// Threads held at point right now.
uint32_t fake_cupti_latch_held(int point);
// Kernel thread id of the first thread held at point (0 when none).
int32_t fake_cupti_latch_held_tid(int point);
// Lets the held threads go on and disarms the point.
void fake_cupti_latch_release(int point);
// How long a held thread waits at most (default 60000 ms).
void fake_cupti_set_latch_timeout_ms(uint32_t timeout_ms);
uint64_t fake_cupti_latch_timeouts(void);

// ---------------------------------------------------------------------------
// The call log.

typedef struct FakeCuptiCall {
  uint64_t seq;      // position in the log, from 0
  int32_t op;        // FakeCuptiOp code
  int32_t pid;       // getpid() of the caller
  int32_t tid;       // gettid() of the caller
  uint32_t result;   // the CUptiResult returned (0 for events)
  uint64_t arg[4];   // see FakeCuptiOp
  uint32_t ready;    // 1 once the entry is complete
  uint32_t reserved;
} FakeCuptiCall;

// Entries written so far, over all processes sharing the log (entries
// beyond the capacity are dropped and counted).
uint64_t fake_cupti_log_size(void);
uint64_t fake_cupti_log_capacity(void);
uint64_t fake_cupti_log_dropped(void);
// Copies entry i into *out. 1 on success, 0 when i is past the end or the
// entry is still being written.
int fake_cupti_log_get(uint64_t i, FakeCuptiCall* out);
// Calls of op (any code) since the last reset, over all processes sharing
// the log, counted also when the op is masked out of the log.
uint64_t fake_cupti_call_count(int op);
// Which codes are logged: bit c for code c (default: all). Masking out
// FAKE_CUPTI_OP_GET_TIMESTAMP and FAKE_CUPTI_OP_ACTIVITY_GET_NEXT_RECORD
// keeps benchmarks from filling the log.
void fake_cupti_set_log_mask(uint64_t mask);

// Layout of the log mapping (and of the file named by FAKE_CUPTI_LOG_FILE):
// this header, then `capacity` FakeCuptiCall entries.
typedef struct FakeCuptiLogFileHeader {
  char magic[8];           // "FAKECUPT"
  uint32_t version;        // FAKE_CUPTI_CONTROL_VERSION
  uint32_t entry_size;     // sizeof(FakeCuptiCall)
  uint64_t capacity;       // number of entry slots
  uint64_t next;           // entries reserved so far (may exceed capacity)
  uint64_t dropped;        // entries lost to a full log
  uint64_t counts[FAKE_CUPTI_NUM_CODES];  // calls per code
  uint64_t reserved[4];    // pads the header to 256 bytes
} FakeCuptiLogFileHeader;

#ifdef __cplusplus
}  // extern "C"
#endif
