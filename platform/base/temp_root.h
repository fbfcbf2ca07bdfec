// A fresh root folder for one test: made under /tmp with a short name (Unix
// socket paths must fit), set as the root, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/root.h"

namespace kiv {

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/kv.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      dir_ = tmpl;
      ok_ = root_set(dir_) == 0 && root_make_dirs() == 0;
    }
  }
  ~TempRoot() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  // A file of the root by its target path: its whole text ("" when it
  // cannot be read); written whole, its folders made.
  std::string read(const std::string& target) const {
    std::ifstream f(dir_ + target, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void write(const std::string& target, const std::string& text) const {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir_ + target).parent_path(), ec);
    std::ofstream(dir_ + target, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace kiv
