// Leaks the sanitizer build must not count: glibc keeps the LOCPATH list that newlocale splits
// when a test loads its own locales.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}
