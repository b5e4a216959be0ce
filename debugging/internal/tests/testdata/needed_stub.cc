// Defines a single writable data symbol with external linkage, and no functions.
int zarnet_needed_stub_data = 1;
