// QVProf::configure's body: settings from the "QVPROF" section and the
// environment, their checks, and the parts a configuration makes.
#include <cstdlib>
#include <limits>
#include <string>

#include "qvprof/io/qvpfile.h"
#include "qvprof/io/qvpfilewriter.h"
#include "qvprof/qvpcollectors.h"
#include "qvprof/qvpcontrol.h"
#include "qvprof/qvpfollowers.h"
#include "qvprof/qvpguarded.h"
#include "qvprof/qvprof.h"
#include "qvprof/utils/logging.h"
#include "qvprof/utils/quoted.h"
#include "qvprof/utils/utils.h"

namespace qvprofiler {

namespace {

// Whether the variable gives a value: blanks only, like empty, give none.
bool env_is_set(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && !blank_text(v);
}

// A number setting of the "QVPROF" section that its environment variable
// may override: the value, and the setting and text it came from, so that
// a refusal quotes what was written.
struct NumberSetting {
  uint64_t value;
  std::string source;  // the key or variable whose text gave the value
  std::string text;    // that text; empty for the value configure began with
  bool beyond = false;  // the text's number lies beyond 64 bits: refused
};

// Settings as read from the configuration and the environment.
struct CoreSettings {
  NumberSetting bucket_count;
  NumberSetting bucket_size_mb;
  NumberSetting compression;
  bool fork_follow;
  std::string filename;
  bool cuda = false;
  bool perf = false;
  bool shared_buffers = false;
  bool shared_annotations = true;
};

constexpr uint64_t kMaxBucketCount = 2147483647;  // handed on as a signed count
constexpr uint64_t kMaxBucketSizeMB = 4095;       // bytes must fit 32 bits
static_assert(kMaxBucketSizeMB << 20 == kMaxBucketRecordBytes,
              "the reader bounds a bucket by the largest record buffer");

// Reads the text of `name` into *n, unless the text leaves the value as it
// was (blank, or warned about and kept).
void read_number(const char* name, const std::string& text, SettingSource from, NumberSetting* n) {
  uint64_t v = n->value;
  const SettingRead how = setting_value_checked<uint64_t>(name, text, n->value, from, &v);
  if (how == SettingRead::kDefault) return;
  n->value = v;
  n->source = name;
  n->text = text;
  n->beyond = how == SettingRead::kOutOfRange;
}

// The key's text, when the section has the key.
void read_key(const ConfigMap& c, const char* key, NumberSetting* n) {
  auto it = c.find(key);
  if (it != c.end()) read_number(key, it->second, SettingSource::kConfigKey, n);
}

// The variable's text, when it is set.
void read_env(const char* name, NumberSetting* n) {
  const char* v = getenv(name);
  if (v != nullptr) read_number(name, v, SettingSource::kEnvironment, n);
}

// Refuses the setting, quoting the text it was given as written.
Status invalid(const NumberSetting& n, const char* rule) {
  const std::string shown =
      n.text.empty() ? std::to_string(n.value) : "\"" + quoted_text(n.text) + "\"";
  return Status(error::INVALID_ARGUMENT, "Invalid " + n.source + " " + shown + ": " + rule);
}

// A text that becomes a path must not hold a NUL: the system would see only
// the part before it.
Status check_path_text(const char* setting, const std::string& text) {
  if (text.find('\0') == std::string::npos) return Status::OK();
  return Status(error::INVALID_ARGUMENT,
                std::string("Invalid ") + setting + ": a path must not contain a NUL character");
}

// A number beyond a setting's range is refused, never limited: a buffer
// count or size cut to its largest value would allocate what nobody asked
// for, and a compression setting cut to 4294967295 names another level.
Status validate(const CoreSettings& s) {
  const NumberSetting& count = s.bucket_count;
  if (count.beyond || count.value == 0 || count.value > kMaxBucketCount) {
    return invalid(count, "the number of record buffers must be between 1 and 2147483647");
  }
  const NumberSetting& size = s.bucket_size_mb;
  if (size.beyond || size.value == 0 || size.value > kMaxBucketSizeMB) {
    return invalid(size, "the record buffer size must be between 1 and 4095 MB");
  }
  const NumberSetting& comp = s.compression;
  if (comp.beyond || comp.value > std::numeric_limits<uint32_t>::max() ||
      comp.value % 1000000 > 9) {
    return invalid(comp,
                   "the compression level (setting modulo 1000000) must be between 0 and 9");
  }
  return Status::OK();
}



// The parts configure makes, owned until they are handed to the profiler.
// Whatever is still held when configure returns is deleted: a failed
// configure keeps nothing.
struct NewParts {
  QVPQueue<QVPBuffer>* to_fill = nullptr;
  QVPQueue<QVPBuffer>* to_write = nullptr;
  std::shared_ptr<QVPBufferRecordHelper> shared_helper;
  QVPDataCollectorBase* perf = nullptr;
  QVPDataCollectorBase* cuda = nullptr;
  QVPAnnotator* annotator = nullptr;
  QVPFileWriter* writer = nullptr;

  NewParts() = default;
  NewParts(const NewParts&) = delete;
  NewParts& operator=(const NewParts&) = delete;
  ~NewParts() {
    try {
      // Holders of the helpers first, so that their buffers reach the write
      // queue; the records there (the clock-offset record) are nobody's.
      delete cuda;
      delete perf;
      delete annotator;
      shared_helper.reset();
      delete writer;
      if (to_write != nullptr && to_fill != nullptr) recycle_all(to_write, to_fill);
      delete to_write;
      delete to_fill;
    } catch (...) {
    }
  }
};

// Creates the collector of `kind` when it is enabled. A collector that is
// not built in is reported and the configuration goes on without it.
QVPDataCollectorBase* make_collector(CollectorKind kind, const char* name,
                                     const CollectorPlacement& where) {
  QVPDataCollectorBase* c = create_collector(kind, name, where);
  if (c == nullptr) {
    const bool cpu = kind == CollectorKind::PERF;
    LOG(WARNING) << (cpu ? "CPU" : "CUDA") << " capture requested, but the " << name
                 << " is not available yet; going on without " << (cpu ? "CPU" : "GPU")
                 << " capture";
  }
  return c;
}

}  // namespace

Status QVProf::configure_locked(SectionedConfig config) {
  if (m_writer != nullptr) return Status(error::FAILED_PRECONDITION, "Already configured!");

  CoreSettings s;
  s.bucket_count = {m_bucket_count, "BucketCount", ""};
  s.bucket_size_mb = {m_bucket_size, "BucketSizeMB", ""};
  s.compression = {m_compression, "Compression", ""};
  s.fork_follow = m_activate_in_children;
  s.filename = m_filename;

  auto section = config.find("QVPROF");
  if (section != config.end()) {
    const ConfigMap& c = section->second;
    read_key(c, "BucketCount", &s.bucket_count);
    read_key(c, "BucketSizeMB", &s.bucket_size_mb);
    read_key(c, "Compression", &s.compression);
    s.cuda = key_value_as<bool>(c, "EnableCuda", false);
    s.perf = key_value_as<bool>(c, "EnablePerf", false);
    s.shared_buffers = key_value_as<bool>(c, "SharedBuffers", false);
    s.shared_annotations = key_value_as<bool>(c, "SharedAnnotations", true);
    s.fork_follow = key_value_as<bool>(c, "EnableForkFollow", s.fork_follow);
    if (getenv("QV_CURRENT_HOST") != nullptr) {
      // QVP_OUTPUT_FILE_NAME, read below, replaces the hosted pattern too:
      // then nothing is refused.
      if (!env_is_set("QVP_OUTPUT_FILE_NAME")) {
        LOG(WARNING) << "Setting output file in Quivane environment is not allowed!";
      }
      s.filename = kHostedOutputPattern;
    } else {
      s.filename = key_value_as<std::string>(c, "RecordFile", s.filename);
    }
  }

  read_env("QVP_BUCKET_COUNT", &s.bucket_count);
  read_env("QVP_BUCKET_SIZE_MB", &s.bucket_size_mb);
  s.fork_follow = get_env_value_as<bool>("QVP_ENABLE_FORK_FOLLOW", s.fork_follow);
  read_env("QVP_BUCKET_COMPRESSION", &s.compression);
  s.filename = get_env_value_as<std::string>("QVP_OUTPUT_FILE_NAME", s.filename);

  // Nothing is created and no setting kept unless every size and path is
  // usable, so configure can be called again with good settings.
  Status valid = validate(s);
  if (valid.ok()) valid = check_path_text("RecordFile", s.filename);
  auto perf_section = config.find("PERF");
  if (valid.ok() && s.perf && perf_section != config.end()) {
    valid = check_path_text("CgroupDir",
                            key_value_as<std::string>(perf_section->second, "CgroupDir", ""));
  }
  if (!valid.ok()) return valid;
  const uint32_t count = static_cast<uint32_t>(s.bucket_count.value);
  const uint32_t size_bytes = static_cast<uint32_t>(s.bucket_size_mb.value << 20);
  const uint32_t compression = static_cast<uint32_t>(s.compression.value);

  NewParts parts;
  try {
    parts.to_fill = new QVPQueue<QVPBuffer>(static_cast<int>(count), size_bytes);
    if (parts.to_fill->storage() == nullptr) {
      return Status(error::INSUFFICIENT_RESOURCES,
                    "Cannot allocate " + std::to_string(count) + " record buffers of " +
                        std::to_string(s.bucket_size_mb.value) + " MB");
    }
    parts.to_write = new QVPQueue<QVPBuffer>();

    const bool shared = s.shared_buffers || s.shared_annotations;
    if (shared) {
      parts.shared_helper =
          std::make_shared<QVPBufferRecordHelper>(parts.to_fill, parts.to_write, m_env);
    }
    CollectorPlacement where;
    if (shared) {
      where.helper = parts.shared_helper;
    } else {
      where.to_fill = parts.to_fill;
      where.to_write = parts.to_write;
    }
    if (s.perf) {
      LOG(INFO) << "CPU capture enabled " << std::endl;
      parts.perf = make_collector(CollectorKind::PERF, "PERFCollector", where);
    }
    if (s.cuda) {
      LOG(INFO) << "CUDA capture enabled " << std::endl;
      parts.cuda = make_collector(CollectorKind::CUDA, "CUDACollector", where);
    }
    parts.annotator = shared
                          ? new QVPAnnotator("SharedAnnotator", parts.shared_helper, m_env)
                          : new QVPAnnotator("Annotator", parts.to_fill, parts.to_write, m_env);
    parts.writer = new QVPFileWriter(parts.to_fill, parts.to_write, m_metadata, compression, m_env);
    // A forked child's file is kept complete on disk (see qvpidleflush.h).
    parts.writer->set_checkpoint_when_idle(process_is_forked_child());
  } catch (const std::exception& e) {
    return Status(error::FAILURE, std::string("Configuration failed: ") + e.what());
  } catch (...) {
    return Status(error::FAILURE, "Configuration failed");
  }

  // The collectors' own sections: GPU first, then CPU. A refusal fails the
  // whole configuration.
  const std::pair<QVPDataCollectorBase*, const char*> sections[] = {{parts.cuda, "CUDA"},
                                                                    {parts.perf, "PERF"}};
  for (const auto& cs : sections) {
    if (cs.first == nullptr) continue;
    auto it = config.find(cs.second);
    const ConfigMap empty;
    const ConfigMap& options = it == config.end() ? empty : it->second;
    Status st = guarded(cs.second == std::string("CUDA") ? "CUDA configuration"
                                                         : "PERF configuration",
                        [&] { return cs.first->configure(options); });
    if (!st.ok()) return st;
  }

  // Every record helper keeps one buffer; with no buffer left over, the
  // first buffer switch would wait for ever.
  uint64_t helper_count = 1;  // the shared helper, or the annotator's own
  for (QVPDataCollectorBase* c : {parts.cuda, parts.perf}) {
    if (c != nullptr) helper_count += c->own_helper_count();
  }
  if (count < helper_count + 1) {
    return Status(error::INVALID_ARGUMENT,
                  s.bucket_count.source + " " + std::to_string(count) +
                      " is too small: " + std::to_string(helper_count) +
                      " record helpers need at least " + std::to_string(helper_count + 1) +
                      " record buffers");
  }

  m_bucket_count = count;
  m_bucket_size = size_bytes;
  m_compression = compression;
  m_activate_in_children = s.fork_follow;
  // Followers' parents ask them to write their records before ending them.
  if (m_activate_in_children && !followers_table_ready()) {
    LOG(WARNING) << "Forked children that follow write their records only when their buffers "
                    "fill or they stop: the followers' table could not be made";
  }
  m_filename = s.filename;
  m_to_fill = parts.to_fill;
  m_to_write = parts.to_write;
  m_perf_collector = parts.perf;
  m_cuda_collector = parts.cuda;
  m_annotator = parts.annotator;
  m_writer = parts.writer;
  m_configured.store(true, std::memory_order_release);  // configured from here on
  parts.to_fill = parts.to_write = nullptr;
  parts.perf = parts.cuda = nullptr;
  parts.annotator = nullptr;
  parts.writer = nullptr;
  parts.shared_helper.reset();

  VLOG(1) << "Profiler configured: " << m_bucket_count << " buffers of " << m_bucket_size
          << " bytes, compression " << m_compression << ", output pattern " << quoted_text(m_filename)
          << ", follow forks " << m_activate_in_children << ", annotator " << annotator()->name();
  return Status::OK();
}

}  // namespace qvprofiler
