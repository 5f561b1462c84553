// A plug-in without Open.
extern "C" __attribute__((visibility("default"))) int NotOpen() { return 0; }
