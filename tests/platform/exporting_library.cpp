// A tiny shared library for the dynamic library tests: one exported function.
#if defined(_WIN32)
#define KX71_TEST_EXPORT extern "C" __declspec(dllexport)
#else
#define KX71_TEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

KX71_TEST_EXPORT int kx71_test_answer() { return 42; }
