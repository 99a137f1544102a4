// Library identity; the real content lives in the sub-folders.
extern "C" const char *zvapiusb_version(void) { return "0.1.0"; }
