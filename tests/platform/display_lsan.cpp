// Leak-checker suppressions of the test programs that draw text: fontconfig keeps its parsed
// configuration, and cairo the fontconfig patterns of the faces it resolved, for the life of the
// process; neither is ever released. (Linked into each such program; LeakSanitizer asks for it.)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
