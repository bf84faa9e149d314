#pragma once
// A fresh directory under $TMPDIR, removed with everything in it.

#include <filesystem>
#include <string>

namespace zelvane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zelvane::test
