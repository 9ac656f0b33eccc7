// Must not compile under clang: it writes a guarded field without its lock.
// Built only by the test that checks the lock analysis fails the build.
#include "platform/thread_annotations.h"

namespace {

class Counter {
 public:
  void Bump() { count_++; }
  int Get() {
    velk::MutexLock lock(mu_);
    return count_;
  }

 private:
  velk::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int UnlockedWrite() {
  Counter c;
  c.Bump();
  return c.Get();
}
