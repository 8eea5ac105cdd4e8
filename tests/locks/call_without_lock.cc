// A call of a method that needs the lock, once with the lock and once without: the second is
// what the check must refuse.
#include "common/annotated_mutex.h"

class Counter {
 public:
  void bump() TARVO_REQUIRES(lock_) { ++count_; }
  void held() {
    MutexLock l(lock_);
    bump();
  }
  void not_held() { bump(); }

 private:
  AnnotatedMutex lock_;
  int count_ TARVO_GUARDED_BY(lock_) = 0;
};

int main() {
  Counter c;
  c.held();
  c.not_held();
}
