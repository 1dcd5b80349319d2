/*
 * Writes JSON log lines to one process-wide destination, a file or stdout, with a mutex guarding
 * the destination so that Open, Close and Write can be called from different threads.
 */
#include "tools/camsim/log.h"

#include <ctime>

namespace camsim {

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

JsonLog& JsonLog::Get() {
  static JsonLog log;
  return log;
}

bool JsonLog::Open(const std::string& path, std::string* error) {
  MutexLock lock(mutex_);
  if (path == "-") {
    owned_file_.reset();
    file_ = stdout;
    return true;
  }
  owned_file_.reset(std::fopen(path.c_str(), "w"));
  file_ = owned_file_.get();
  if (file_ == nullptr) {
    *error = "cannot open log file '" + path + "'";
    return false;
  }
  return true;
}

void JsonLog::Close() {
  MutexLock lock(mutex_);
  owned_file_.reset();
  file_ = nullptr;
}

void JsonLog::Write(const char* ev, nlohmann::json fields) {
  nlohmann::json line = nlohmann::json::object();
  line["t_us"] = NowUs();
  line["ev"] = ev;
  for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  // Bytes received from the network are logged as text; invalid UTF-8 is replaced, never thrown on.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  // Taken this late so that threads build their lines in parallel. file_ is tested again because
  // Close may have run since Log's enabled() check.
  MutexLock lock(mutex_);
  if (file_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace camsim
