#pragma once
// What the secure browser offers the rest of the program.
//
// Threading: any thread.

namespace zelvane::securebrowser {

class SecureBrowserApi {
 public:
  virtual ~SecureBrowserApi() = default;
  // Closes every secure-browser window (the session ended).
  virtual void close_all() = 0;
};

}  // namespace zelvane::securebrowser
