// A shared object for the image tests: one function defined at two
// versions, a plain function, data and an exported thread-local variable.
// Built with a SysV hash table and the version script beside this file.
extern "C" {

int zarnet_versioned_v1(int x) { return x + 1; }
int zarnet_versioned_v2(int x) { return x + 2; }
__asm__(".symver zarnet_versioned_v1, zarnet_versioned@ZARNET_1.0");
__asm__(".symver zarnet_versioned_v2, zarnet_versioned@@ZARNET_2.0");

int zarnet_plain(int x) { return x * 3; }

int zarnet_data[4] = {1, 2, 3, 4};

thread_local int zarnet_tls_counter = 5;

}  // extern "C"
