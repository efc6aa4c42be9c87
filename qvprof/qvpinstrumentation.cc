#include "qvprof/qvpinstrumentation.h"

#include <dlfcn.h>
#include <link.h>

#include <set>
#include <string>
#include <vector>

#include "qvprof/utils/logging.h"

namespace qvprofiler {

namespace {

constexpr const char* kUpdateSymbol = "QVPI_update_functable";
constexpr const char* kDefaultSymbol = "QVPI_get_default_functable";

std::vector<std::string> loaded_object_names() {
  std::vector<std::string> names;
  names.reserve(300);
  dl_iterate_phdr(dl_iterate_callback, &names);
  return names;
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

// Calls visit(obj) once for every loaded library, in load order; returns
// how many visits counted.
template <typename Visit>
int for_each_library(Visit visit) {
  int counted = 0;
  std::set<struct link_map*> seen;
  for (const std::string& name : loaded_object_names()) {
    OpenedObject obj;
    if (!open_loaded(name, &obj)) continue;
    // Handles are not closed: the libraries keep the table's address.
    if (!seen.insert(obj.map).second) continue;
    if (visit(obj)) ++counted;
  }
  return counted;
}

}  // namespace

int dl_iterate_callback(struct dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* names = static_cast<std::vector<std::string>*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        names->emplace_back(info->dlpi_name);
      }
      break;
    }
  }
  return 0;
}

Status update_tables(QVPIFuncTable_t* table) {
  const int counted = for_each_library([table](const OpenedObject& obj) {
    auto update = reinterpret_cast<qvpi_update_functable_t>(own_symbol(obj, kUpdateSymbol));
    if (update == nullptr) return false;
    update(table);
    return true;
  });
  if (counted == 0) return Status(error::FAILURE, "Failed to find hook functions");
  VLOG(1) << "Instrumentation table offered to " << counted << " libraries";
  return Status::OK();
}

Status restore_default_tables() {
  const int counted = for_each_library([](const OpenedObject& obj) {
    auto get_default =
        reinterpret_cast<qvpi_get_default_functable_t>(own_symbol(obj, kDefaultSymbol));
    if (get_default == nullptr) return false;
    auto update = reinterpret_cast<qvpi_update_functable_t>(own_symbol(obj, kUpdateSymbol));
    if (update == nullptr) return false;
    update(get_default());
    return true;
  });
  if (counted == 0) return Status(error::FAILURE, "Failed to find hook functions");
  return Status::OK();
}

}  // namespace qvprofiler
