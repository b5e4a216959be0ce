// A shared object that exports nothing (its version script makes every
// symbol local) and imports from the C library: a GNU hash table whose
// buckets are all empty, so that its symbol count is symoffset alone.
#include <cstring>

namespace {

__attribute__((used)) size_t Length(const char* s) { return std::strlen(s); }

}  // namespace
