// Leaks the sanitizer build must not count in the test binaries.

#include "support/locales.hpp"

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return telvano::test::kLocpathLeak;
}
