// Scratch directories and file helpers for tests that touch the file system.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zudarav::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zudarav-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Names of the entries directly inside the directory.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A scratch directory as a save finds it: `file` holding some bytes, and a
// folder, "folder", holding one file. A save that fails must leave all of it
// as it was, with no temporary file behind.
class SaveScene {
 public:
  explicit SaveScene(std::string file) : file_(std::move(file)) {
    write_bytes(dir_ / file_, old_);
    std::filesystem::create_directory(dir_ / "folder");
    write_bytes(dir_ / "folder" / "inside", old_);
    before_ = dir_.entries();
  }

  const TempDir& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  bool unchanged() const {
    return dir_.entries() == before_ && read_bytes(dir_ / file_) == old_ &&
           read_bytes(dir_ / "folder" / "inside") == old_ &&
           std::distance(std::filesystem::directory_iterator(dir_ / "folder"),
                         std::filesystem::directory_iterator()) == 1;
  }

 private:
  TempDir dir_;
  std::string file_;
  std::vector<char> old_ = std::vector<char>(300, 'o');
  std::set<std::string> before_;
};

// Lowers the process's file-size limit for its lifetime, with SIGXFSZ
// ignored, so writes past the limit fail with EFBIG instead of killing the
// process: a stand-in for a full disk that works even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_;
  void (*saved_handler_)(int);
};

}  // namespace zudarav::testing
