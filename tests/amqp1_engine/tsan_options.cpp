// ThreadSanitizer options of this suite. Its tests make engines on the stack,
// one test after the other at the same addresses, and a std::mutex tells the
// sanitizer nothing when it goes (it has no destructor to intercept): the
// lock-order edges of one test's engine carry over to the next engine laid
// out differently at the same place, and form cycles between mutexes that
// never lived together. Data races are still reported here; lock orders are
// checked by the suites whose engines live on the heap (protocol, sessions,
// command line).
#include "sanitizers.h"

#if ZEQ_TSAN
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
  return "detect_deadlocks=0";
}
#endif
