// A kit that lacks most of its exports.
extern "C" {
__attribute__((visibility("default"))) int _CMSQueryVersionNumber_0() { return 0x0500; }
__attribute__((visibility("default"))) const char* _CMSLogToString_4(int) { return "old kit"; }
}
