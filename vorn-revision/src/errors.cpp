#include "vorn-revision/src/errors.h"

#include "vorn-error-set/src/location.h"
