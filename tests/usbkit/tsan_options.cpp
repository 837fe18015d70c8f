// Under ThreadSanitizer: the cross-process mutex is taken with pthread_mutex_clocklock, which
// GCC 12's ThreadSanitizer does not intercept, so it reports every release of that mutex as an
// unlock of an unlocked mutex. Only that report, and only for that mutex, is suppressed.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "mutex:qdx::platform::named_mutex::unlock\n"
         "mutex:qdx::platform::named_mutex::~named_mutex\n";
}
#endif
