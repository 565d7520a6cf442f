// Fontconfig keeps its pattern caches for the life of the process; the leak
// checker counts them once dialogs have matched fonts. Nothing of ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
