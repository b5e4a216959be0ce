#include "debugging/internal/address_is_readable.h"
