// A fresh root folder for one test: made under /tmp with a short name (Unix
// socket paths must fit), set as the root, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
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

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace kiv
