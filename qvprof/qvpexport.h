// Symbol visibility. The profiler is compiled with hidden visibility: only
// the names other code looks up in the module (the instrumentation table,
// the fork handlers and flag, the load-time clock offset, and the Python
// module's entry point) are exported, each marked QVP_EXPORT, and the module
// binds its own references to them to its own definitions, so that no other
// library in the process can replace them.
#pragma once

#define QVP_EXPORT __attribute__((visibility("default")))
