#include "qvprof/qvpinstrumentation.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "qvprof/qvpcontrol.h"
#include "qvprof/utils/firstuse.h"
#include "qvprof/utils/logging.h"

namespace qvprofiler {

namespace {

constexpr const char* kUpdateSymbol = "QVPI_update_functable";
constexpr const char* kDefaultSymbol = "QVPI_get_default_functable";

// dl_iterate_phdr callback: the name of every named object with a
// PT_DYNAMIC header.
int name_callback(struct dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<std::string>*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      out->emplace_back(info->dlpi_name);
      break;
    }
  }
  return 0;
}

// An already loaded object, opened without loading anything.
struct OpenedObject {
  void* handle = nullptr;
  struct link_map* map = nullptr;
};

bool open_loaded(const std::string& name, OpenedObject* out) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (dlerror() != nullptr || handle == nullptr) return false;
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  out->handle = handle;
  out->map = map;
  return true;
}

// The object's own definition of symbol: dlsym also finds definitions in the
// object's dependencies, which belong to those libraries and are offered
// through them.
void* own_symbol(const OpenedObject& obj, const char* symbol) {
  dlerror();
  void* addr = dlsym(obj.handle, symbol);
  if (dlerror() != nullptr || addr == nullptr) return nullptr;
  Dl_info info;
  struct link_map* owner = nullptr;
  if (dladdr1(addr, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return nullptr;
  return owner == obj.map ? addr : nullptr;
}

// The hooks of the instrumented libraries found by the last look at the
// loaded libraries. Only touched inside control operations, which run one at
// a time.
struct LibraryHooks {
  qvpi_update_functable_t update;
  qvpi_get_default_functable_t get_default;  // null when not exported
};
std::atomic<std::vector<LibraryHooks>*> g_known_hooks{nullptr};
std::vector<LibraryHooks>& known_hooks() {
  return *made_on_first_use(g_known_hooks, [] { return new std::vector<LibraryHooks>(); });
}

// Looks at every loaded library again, in load order, and keeps the hooks
// of those that export the update entry point themselves.
void find_hooks() {
  std::vector<std::string> loaded;
  loaded.reserve(300);
  dl_iterate_phdr(name_callback, &loaded);
  std::vector<LibraryHooks> found;
  std::set<struct link_map*> seen;
  for (const std::string& name : loaded) {
    OpenedObject obj;
    if (!open_loaded(name, &obj)) continue;
    // Handles are not closed: the libraries keep the table's address.
    if (!seen.insert(obj.map).second) continue;
    auto update = reinterpret_cast<qvpi_update_functable_t>(own_symbol(obj, kUpdateSymbol));
    if (update == nullptr) continue;
    found.push_back({update, reinterpret_cast<qvpi_get_default_functable_t>(
                                 own_symbol(obj, kDefaultSymbol))});
  }
  known_hooks().swap(found);
}

// The hooks to call now. A forked child does not look at the loaded
// libraries: fork leaves the dynamic linker's locks held, and its list of
// libraries half changed, when another thread of the parent was loading a
// library, and a library whose initialisation was running then is half
// initialised in the child. There the hooks the parent found are used: the
// libraries loaded completely before its last control operation.
const std::vector<LibraryHooks>& current_hooks() {
  if (!process_is_forked_child()) find_hooks();
  return known_hooks();
}

}  // namespace

Status update_tables(QVPIFuncTable_t* table) {
  int counted = 0;
  for (const LibraryHooks& h : current_hooks()) {
    h.update(table);
    ++counted;
  }
  if (counted == 0) return Status(error::FAILURE, "Failed to find hook functions");
  VLOG(1) << "Instrumentation table offered to " << counted << " libraries";
  return Status::OK();
}

Status restore_default_tables() {
  int counted = 0;
  for (const LibraryHooks& h : current_hooks()) {
    if (h.get_default == nullptr) continue;
    h.update(h.get_default());
    ++counted;
  }
  if (counted == 0) return Status(error::FAILURE, "Failed to find hook functions");
  return Status::OK();
}

}  // namespace qvprofiler
