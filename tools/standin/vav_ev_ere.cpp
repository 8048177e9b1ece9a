// Stands in for the token maker's SDK library: the assistant only loads it by
// name and frees it, so it needs nothing but to exist and load.
extern "C" int VavEvEreVersion() { return 1; }
