// The Python module _qvprof: a thin layer over the profiler singleton.
//
// Profiler failures reach the script as Status objects; only argument
// conversion raises. The control operations release the interpreter lock
// around the profiler's native work (a stop may join many threads and take
// seconds), so the script's other threads run meanwhile; the annotation
// functions keep it, being far shorter than a release and re-acquisition.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "qvprof/qvpfollowers.h"
#include "qvprof/qvprof.h"
#include "qvprof/qvpregistry.h"
#include "qvprof/status.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/utils.h"

namespace py = pybind11;

using qvprofiler::ConfigMap;
using qvprofiler::QVProf;
using qvprofiler::SectionedConfig;
using qvprofiler::Status;
namespace error = qvprofiler::error;

// The native object behind a Python Config: one option map per section.
class QVPConfig {
 public:
  QVPConfig() = default;
  QVPConfig(const QVPConfig&) = default;
  // Members go in reverse order of declaration: perf_config first.
  ~QVPConfig() = default;

  // What start_profiling and annotation_begin configure with when the
  // script has not configured the profiler.
  static QVPConfig default_config() {
    QVPConfig config;
    config.self_config["EnableCuda"] = "1";
    return config;
  }

  ConfigMap self_config;  // section "QVPROF"
  ConfigMap cuda_config;  // section "CUDA"
  ConfigMap perf_config;  // section "PERF"
};

// Turns a Config into the profiler's sectioned configuration; an empty map
// adds no section.
Status QVProfConfigTrampoline(QVProf* prof, QVPConfig config) {
  SectionedConfig sections;
  if (!config.self_config.empty()) sections["QVPROF"] = std::move(config.self_config);
  if (!config.cuda_config.empty()) sections["CUDA"] = std::move(config.cuda_config);
  if (!config.perf_config.empty()) sections["PERF"] = std::move(config.perf_config);
  return prof->configure(std::move(sections));
}

namespace {

// Releases the interpreter lock while a control operation works, and takes
// it back at the end. Taking it back may end the thread instead of
// returning: once the interpreter finalizes (the main thread ended the
// script), it ends every other thread that asks for the lock with
// pthread_exit, which unwinds the thread's stack with a forced unwind. That
// unwind runs through this destructor, so it must not be noexcept (as
// destructors are by default, pybind11's gil_scoped_release too): the
// unwind would then stop at it and call std::terminate, aborting the
// process before the exit-time stop completes the trace.
class ReleaseInterpreterLock {
 public:
  ReleaseInterpreterLock() : m_state(PyEval_SaveThread()) {}
  ~ReleaseInterpreterLock() noexcept(false) { PyEval_RestoreThread(m_state); }
  ReleaseInterpreterLock(const ReleaseInterpreterLock&) = delete;
  ReleaseInterpreterLock& operator=(const ReleaseInterpreterLock&) = delete;

 private:
  PyThreadState* m_state;
};

// Configures with the default settings when the script has not configured.
// A refusal (for example an invalid size in the environment) is logged and
// returned, so that its reason is not lost.
Status configure_default_if_needed(QVProf& prof) {
  if (prof.is_configured()) return Status::OK();
  LOG(qvprofiler::WARNING) << "Profiler is not configured. Use default settings";
  Status s = QVProfConfigTrampoline(&prof, QVPConfig::default_config());
  LOG_IF_FAILED(qvprofiler::ERROR, s, "Configuring with default settings failed!");
  return s;
}

// Set once the default configuration was refused (the environment makes it
// invalid): from then on the annotation functions neither retry it nor log
// again. A training loop calls them per step, and every retry would cost a
// configuration attempt and four log lines. Only touched with the
// interpreter lock held.
bool g_default_config_refused = false;

// Configures with the default settings for an annotation function, unless
// that was refused before; the first refusal is logged, once per process.
void configure_default_for_annotations(QVProf& prof) {
  // An inert forked child takes no control call: its annotations are
  // dropped and counted by the profiler.
  if (prof.is_configured() || g_default_config_refused || qvprofiler::process_inert()) return;
  configure_default_if_needed(prof);
  if (!prof.is_configured()) {
    g_default_config_refused = true;
    LOG(qvprofiler::ERROR) << "Profiler is not configured. Configure profiler first! "
                              "Annotations are not recorded until it is; this is not "
                              "logged again";
  }
}

// Converts a failure inside the profiler into a Python exception instead of
// letting it cross the interpreter.
template <typename Fn>
PyObject* with_python_errors(const char* name, Fn fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "%s(): %s", name, e.what());
  } catch (...) {
    PyErr_Format(PyExc_RuntimeError, "%s(): unknown C++ exception", name);
  }
  return nullptr;
}

PyObject* type_error(const char* name, const char* expected, PyObject* arg) {
  PyErr_Format(PyExc_TypeError, "%s(): incompatible argument: expected %s, got %.200s", name,
               expected, Py_TYPE(arg)->tp_name);
  return nullptr;
}

// The bytes of a text argument, read in place: a str gives its UTF-8 bytes,
// a bytes object its raw bytes (NUL bytes included). False for any other
// object and for a str without a UTF-8 form (no Python error is left set).
bool text_view(PyObject* obj, const char** data, Py_ssize_t* size) {
  if (PyUnicode_Check(obj)) {
    *data = PyUnicode_AsUTF8AndSize(obj, size);
    if (*data != nullptr) return true;
    PyErr_Clear();
    return false;
  }
  if (PyBytes_Check(obj)) {
    *data = PyBytes_AS_STRING(obj);
    *size = PyBytes_GET_SIZE(obj);
    return true;
  }
  return false;
}

// A dict of texts as a ConfigMap; anything else raises TypeError (set here,
// carried out of the property setter by error_already_set).
ConfigMap to_config_map(const py::handle& src) {
  if (!PyDict_Check(src.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected a dict of str to str, got %.200s",
                 Py_TYPE(src.ptr())->tp_name);
    throw py::error_already_set();
  }
  ConfigMap map;
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(src.ptr(), &pos, &key, &value)) {
    const char *k, *v;
    Py_ssize_t klen, vlen;
    if (!text_view(key, &k, &klen) || !text_view(value, &v, &vlen)) {
      PyErr_SetString(PyExc_TypeError, "configuration keys and values must be str or bytes");
      throw py::error_already_set();
    }
    map[std::string(k, static_cast<size_t>(klen))] = std::string(v, static_cast<size_t>(vlen));
  }
  return map;
}

// annotation_begin(text)
PyObject* annotation_begin(PyObject*, PyObject* arg) {
  static const char kName[] = "annotation_begin";
  const char* data;
  Py_ssize_t size;
  if (!text_view(arg, &data, &size)) return type_error(kName, "str (UTF-8) or bytes", arg);
  return with_python_errors(kName, [&]() -> PyObject* {
    QVProf& prof = QVProf::instance();
    // When the configuration was refused (invalid sizes) there is nothing to
    // record into; annotate_begin then only takes the next id, so ids stay
    // unique.
    configure_default_for_annotations(prof);
    return PyLong_FromUnsignedLongLong(
        prof.annotate_begin(data, static_cast<uint64_t>(size)));
  });
}

// The value of an int from 0 to 2**64 - 1, of an int subclass, or of an
// object the interpreter converts to an int. Floats, negative numbers and
// numbers of 2**64 or more raise TypeError.
bool unsigned_64(const char* name, PyObject* arg, uint64_t* out) {
  if (PyFloat_Check(arg) || (!PyLong_Check(arg) && !PyNumber_Check(arg))) {
    type_error(name, "int", arg);
    return false;
  }
  py::object number;
  if (!PyLong_Check(arg)) {
    number = py::reinterpret_steal<py::object>(PyNumber_Long(arg));
    if (!number) {
      PyErr_Clear();
      type_error(name, "int", arg);
      return false;
    }
    arg = number.ptr();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(arg);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s(): incompatible argument: expected an int from 0 to 2**64-1",
                 name);
    return false;
  }
  *out = v;
  return true;
}

// annotation_end(id)
PyObject* annotation_end(PyObject*, PyObject* arg) {
  static const char kName[] = "annotation_end";
  uint64_t id;
  if (!unsigned_64(kName, arg, &id)) return nullptr;
  return with_python_errors(kName, [&]() -> PyObject* {
    QVProf& prof = QVProf::instance();
    if (!prof.is_configured()) {
      // After a refused default configuration that was said once already.
      if (!g_default_config_refused) {
        LOG(qvprofiler::ERROR) << "Profiler is not configured. Configure profiler first!";
      }
    } else {
      prof.annotate_end(id);
    }
    Py_RETURN_NONE;
  });
}

std::string config_repr(const QVPConfig& config) {
  std::ostringstream out;
  auto section = [&out](const char* name, const ConfigMap& map) {
    out << name << "\n";
    for (const auto& kv : map) out << "\t " << kv.first << " : " << kv.second << "\n";
  };
  section("QVPROF:", config.self_config);
  section("CUDA:", config.cuda_config);
  section("PERF:", config.perf_config);
  return out.str();
}

std::string status_repr(const Status& status) {
  std::ostringstream out;
  out << status;
  return out.str();
}

}  // namespace

PYBIND11_MODULE(_qvprof, m) {
  m.doc() = "This is a thin layer of python over qvprof implementation";
  // The module's text is its only documentation: no generated signatures.
  py::options options;
  options.disable_function_signatures();

  py::enum_<error::Code>(m, "ErrorCode", py::arithmetic())
      .value("OK", error::OK)
      .value("InvalidArgument", error::INVALID_ARGUMENT)
      .value("Unsupported", error::UNSUPPORTED)
      .value("FailedPrecondition", error::FAILED_PRECONDITION)
      .value("PermissionDenied", error::PERMISSION_DENIED)
      .value("Unimplemented", error::UNIMPLEMENTED)
      .value("InsufficientResources", error::INSUFFICIENT_RESOURCES)
      .value("Failure", error::FAILURE)
      .value("EndOfData", error::END_OF_DATA);

  py::class_<Status>(m, "Status")
      .def(py::init<error::Code, std::string>())
      .def("__repr__", &status_repr);

  py::class_<QVPConfig>(m, "Config")
      .def(py::init<>())
      .def("__repr__", &config_repr)
      // Reading copies the map into a new dict; assigning replaces the map.
      .def_property(
          "profiler", [](const QVPConfig& c) { return c.self_config; },
          [](QVPConfig& c, const py::object& d) { c.self_config = to_config_map(d); })
      .def_property(
          "cuda", [](const QVPConfig& c) { return c.cuda_config; },
          [](QVPConfig& c, const py::object& d) { c.cuda_config = to_config_map(d); })
      .def_property(
          "perf", [](const QVPConfig& c) { return c.perf_config; },
          [](QVPConfig& c, const py::object& d) { c.perf_config = to_config_map(d); });

  // The one profiler of the process: never constructed, copied or deleted
  // from Python.
  py::class_<QVProf, std::unique_ptr<QVProf, py::nodelete>>(m, "QVProfiler")
      .def_static("instance", &QVProf::instance, py::return_value_policy::reference)
      // Returns the start's status, so that a script can tell whether
      // profiling started.
      .def(
          "start_profiling",
          [](QVProf& prof) {
            Status configured = configure_default_if_needed(prof);
            if (!prof.is_configured()) return configured;
            return prof.start_profiling();
          },
          py::call_guard<ReleaseInterpreterLock>())
      .def(
          "stop_profiling", [](QVProf& prof) { return prof.stop_profiling(); },
          py::call_guard<ReleaseInterpreterLock>())
      .def(
          "suspend_profiling", [](QVProf& prof) { return prof.suspend_profiling(); },
          py::call_guard<ReleaseInterpreterLock>())
      .def(
          "resume_profiling", [](QVProf& prof) { return prof.resume_profiling(); },
          py::call_guard<ReleaseInterpreterLock>())
      .def("configure", [](QVProf& prof, const QVPConfig& config) {
        // The copy is taken while the interpreter lock still guards the
        // Config against the script's other threads.
        QVPConfig copy = config;
        ReleaseInterpreterLock release;
        return QVProfConfigTrampoline(&prof, std::move(copy));
      });

  // Asks the forked children that record to write what they hold, and this
  // process too when it records as a forked child, and waits up to 2 s for
  // them. Run with threading's exit callbacks: at the interpreter's exit
  // before the exit handlers (multiprocessing's handler ends daemon
  // children, DataLoader workers, with SIGTERM, which they do not survive
  // long enough to write), and in multiprocessing's forked workers before
  // they leave with os._exit.
  m.def(
      "_write_forked_children",
      [] {
        const int late = qvprofiler::write_followers(std::chrono::milliseconds(2000));
        if (late != 0) {
          LOG(qvprofiler::WARNING) << late << " forked processes that record did not write their records "
                       << "within 2 s of being asked";
        }
      },
      py::call_guard<ReleaseInterpreterLock>());
  try {
    // threading's exit callbacks run before every atexit handler.
    py::module_ threading = py::module_::import("threading");
    py::object hook = m.attr("_write_forked_children");
    if (py::hasattr(threading, "_register_atexit")) {
      threading.attr("_register_atexit")(hook);
    } else {
      py::module_::import("atexit").attr("register")(hook);
    }
  } catch (py::error_already_set& e) {
    // Imported while the interpreter shuts down: nothing to register for.
    e.restore();
    PyErr_Clear();
  }

  // The annotation functions are plain METH_O builtins rather than pybind11
  // functions: they are the calls a training loop makes per step, and the
  // interpreter calls these without building an argument tuple.
  static PyMethodDef annotation_methods[] = {
      {"annotation_begin", annotation_begin, METH_O, nullptr},
      {"annotation_end", annotation_end, METH_O, nullptr},
  };
  for (PyMethodDef& def : annotation_methods) {
    PyObject* fn = PyCFunction_NewEx(&def, m.ptr(), m.attr("__name__").ptr());
    if (fn == nullptr) throw py::error_already_set();
    m.add_object(def.ml_name, py::reinterpret_steal<py::object>(fn));
  }
}
