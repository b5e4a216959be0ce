#include "debugging/internal/vdso_support.h"
