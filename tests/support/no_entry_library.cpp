// A shared library that loads like the plug-in but exports no effect entry.
extern "C" __attribute__((visibility("default"))) int NotAnAudioEffect() { return 0; }
